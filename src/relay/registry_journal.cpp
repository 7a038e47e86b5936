// The registry's side of the journal: reading it at the start, giving it the games' snapshots.
#include "base/number.h"
#include "relay/registry.h"

namespace relay {

// The key is captured by value, so the checks on taking an index or ID still name the index first
// handed out after a post has moved the game to another. Without a journal the game gets a null
// pointer and is not entered in journal_games_.
void Vintor_RS_MainInterface::wire_game(Vintor_RS_AGame* game, int32_t key) {
    game->OnIndexChange = [this, game](int32_t old_index) { game_index_changed(game, old_index); };
    game->OnLogMessage = [this](const std::string& text) { RaiseEvent_LogMessage(text); };
    game->MayTakeIndex = [this, key](int32_t index) { return may_take_index(key, index); };
    game->MayTakeID = [this, key](std::string_view digest) { return may_take_id(key, digest); };
    game->set_journal(journal_.get(), key);
    if (journal_) journal_games_[key] = game;
}

bool Vintor_RS_MainInterface::open_journal() {
    journal_ = std::make_unique<Journal>(loop_, program_.JournalFolder, program_.journal_sync,
                                         program_.journal_min_rewrite_bytes);
    journal_->OnLogMessage = [this](const std::string& text) { RaiseEvent_LogMessage(text); };
    // These are journal keys, not current indexes, because OnSnapshotGame looks each game up in
    // journal_games_ by that key.
    journal_->GameKeys = [this] {
        std::vector<int32_t> keys;
        keys.reserve(games_.size());
        for (size_t i = 0; i < games_.size(); ++i) keys.push_back(games_.at(i).journal_key());
        return keys;
    };
    journal_->OnSnapshotGlobals = [this](std::string& out) {
        journal::RecordWriter w(out);
        w.begin(journal::Kind::counter);
        w.put_i32(game_index_counter_);
        w.end();
        for (const auto& [index, owner] : index_owner_) {
            w.begin(journal::Kind::index_owner);
            w.put_i32(index);
            w.put_i32(owner);
            w.end();
        }
    };
    journal_->OnSnapshotGame = [this](int32_t key, std::string& out) {
        // A key with no entry adds nothing to the snapshot.
        const auto found = journal_games_.find(key);
        if (found != journal_games_.end()) found->second->write_snapshot(out);
    };
    std::string refusal;
    std::optional<journal::State> state = journal_->open(refusal);
    // On refusal the journal is dropped before any game is restored, and the reason stays readable
    // through start_failure.
    if (!state) {
        journal_.reset();
        start_failure_ = refusal;
        RaiseEvent_LogMessage(refusal);
        return false;
    }
    game_index_counter_ = state->counter;
    for (const auto& [index, owner] : state->index_owner) index_owner_.emplace(index, owner);
    size_t users = 0;
    for (journal::GameState& kept : state->games) {
        // Key and user count are read before kept is moved into restore.
        const int32_t key = kept.key;
        users += kept.channels.size();
        auto game = std::make_unique<Vintor_RS_AGame>(loop_, &closer_, program_.bounds);
        if (!game->restore(std::move(kept))) {
            RaiseEvent_LogMessage("journal: game " + base::write_int(key) +
                                  " holds no GLOBALS and is left out");
            continue;
        }
        // The raw pointer stays valid once the list owns the game. A game first handed out as 3
        // and later moved to 7 is listed under 7 but wired under key 3.
        Vintor_RS_AGame* added = game.get();
        games_.append(std::move(game), added->Get_Index());
        wire_game(added, key);
    }
    // Comes after the loop because the snapshot callbacks read games_ and journal_games_, which
    // are filled only there.
    if (journal_->needs_rewrite()) journal_->rewrite_now();
    if (!state->games.empty() || game_index_counter_ > 0) {
        RaiseEvent_LogMessage("journal: " + base::write_int(static_cast<long long>(games_.size())) +
                              " games with " + base::write_int(static_cast<long long>(users)) +
                              " users back from " + journal_->file_path() +
                              ", game index counter at " + base::write_int(game_index_counter_));
    }
    return true;
}

void Vintor_RS_MainInterface::close_journal() {
    if (!journal_) return;
    // Games hold a plain pointer to the journal, so each is detached, keeping its key, before the
    // journal is destroyed.
    for (size_t i = 0; i < games_.size(); ++i)
        games_.at(i).set_journal(nullptr, games_.at(i).journal_key());
    // Removed games still letting go of their users are no longer in games_ and need detaching
    // separately.
    for (auto& game : ending_games_) game->set_journal(nullptr, game->journal_key());
    journal_games_.clear();
    journal_.reset();
}

}  // namespace relay
