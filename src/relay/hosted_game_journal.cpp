// What a hosted game gives the journal and takes back from it.
#include <unordered_set>

#include "base/text.h"
#include "relay/hosted_game.h"

namespace relay {

void Vintor_RS_AGame::set_journal(Journal* journal, int32_t key) {
    journal_ = journal;
    journal_key_ = key;
    if (game_server_channel_) game_server_channel_->set_journal(journal, key);
}

void Vintor_RS_AGame::write_snapshot(std::string& out) const {
    if (!myArea) return;
    journal::RecordWriter w(out);
    w.begin(journal::Kind::game_state);
    w.put_i32(journal_key_);
    w.put_i64(last_post_number_);
    journal::put_area(w, *myArea);
    w.put_u32(static_cast<uint32_t>(channels_.size()));
    for (size_t i = 0; i < channels_.size(); ++i) w.put_i32(channels_.at(i).User_Index);
    journal::put_actions(w, game_server_channel_ ? game_server_channel_->action_state()
                                                 : journal::ActionState{});
    w.end();
}

bool Vintor_RS_AGame::restore(journal::GameState&& state) {
    if (cancelled_ || !state.area || !state.area->GetObject("GLOBALS")) return false;
    // What the game made of itself when it was created goes; no channel has seen it.
    drop_pending_before(pending_base_ + pending_.size());
    myArea = std::move(state.area);
    myArea->OnChange = [this](const model::ChangePtr& change) { myArea_Change(change); };
    globals_ = myArea->GetObject("GLOBALS");
    object_text_.clear();
    object_text_owner_.clear();
    changed_objects_.clear();
    joined_state_.reset();
    // Two objects of one name (a rename) give up the kept texts, as the rename did.
    std::unordered_set<std::string> names;
    for (size_t i = 0; i < myArea->object_count(); ++i) {
        if (!names.insert(base::upper_trim(myArea->object_at(i).name())).second)
            object_text_kept_ = false;
    }
    read_all_sight();
    index_ = 0;
    refresh_index();
    last_post_number_ = state.last_post_number;
    for (int32_t user_index : state.channels) {
        auto channel = std::make_unique<Vintor_RS_UserInterface>(loop_, closer_, bounds_);
        channel->User_Index = user_index;
        channel->handed_through = pending_base_ + pending_.size();
        Vintor_RS_UserInterface& added = *channel;
        channels_.append(std::move(channel), user_index);
        // What was queued for the user went with the relay: its next stream begins with the
        // whole state.
        added.Set_MainInterface(this, false);
    }
    if (game_server_channel_) game_server_channel_->restore(std::move(state.actions));
    game_server_seen_ms_ = loop_.now_ms();
    return true;
}

}  // namespace relay
