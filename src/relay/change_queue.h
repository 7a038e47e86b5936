// A user's queue of changes waiting to be written. It compacts exactly as the game state
// model's queues do, but a long queue (a user whose stream is not open yet holds the whole game
// state) keeps an index by object name, so a new change is compared only with the queued
// changes of its own object instead of with every queued change. A new user's whole state stays
// text up to its last rename, since compaction never reaches past a queued rename: only the
// changes after it are read back into changes. That text is the game's own, shared: one piece
// per object, kept once and referred to by every queue that holds it.
#pragma once

#include "model/change.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace relay {

// The lines of one object in a joined state (its creation and every value), read once when
// the object's text is made and shared by every joined state and queue that holds it.
class StatePiece {
  public:
    // text: whole lines, each ended by CR LF, as the area writes an object.
    explicit StatePiece(std::string text);
    const std::string& text() const { return text_; }
    // Changes the text reads back as (model::ParseChanges).
    size_t count() const { return count_; }
    // Whether one of its lines renames its object; where the last such line ends in text and
    // how many changes come up to there.
    bool has_rename() const { return rename_end_ != std::string::npos; }
    size_t rename_end() const { return rename_end_; }
    size_t count_to_rename() const { return count_to_rename_; }
    // What a queue writes for the whole text, or for its lines up to the last rename: the
    // lines of the changes they read back as, which is the text itself for the lines an area
    // writes for values without blanks at their end.
    std::string_view written() const {
        return rewritten_ && rewritten_->whole ? std::string_view(*rewritten_->whole)
                                               : std::string_view(text_);
    }
    std::string_view written_to_rename() const;

  private:
    // The lines of the changes, for a text whose lines are not all their changes' lines
    // (rare: a value with blanks at its end); kept apart so that a piece costs little beside
    // its text, as the game keeps one for every object.
    struct Rewritten {
        std::optional<std::string> whole, to_rename;
    };
    std::string text_;
    std::unique_ptr<const Rewritten> rewritten_;
    size_t count_ = 0;
    size_t rename_end_ = std::string::npos;
    size_t count_to_rename_ = 0;
};

using StatePieces = std::vector<std::shared_ptr<const StatePiece>>;

// A whole game state as a new user's queue starts with it: the objects' pieces, those up to
// the last rename kept as they are (no later change can drop a change queued before a rename),
// and the changes after it read back, so that later changes compact against them. Built once
// for a state of the game and shared by the queues of every user who joins in that state.
class JoinedState {
  public:
    explicit JoinedState(StatePieces pieces);
    // The pieces before the last rename's piece, written whole.
    size_t whole_pieces() const { return whole_pieces_; }
    const StatePieces& pieces() const { return pieces_; }
    // Whether the last rename's piece is written up to that rename (the rest is in tail()).
    bool cut_inside() const { return cut_inside_; }
    // Changes and bytes of what is written as it is.
    size_t frozen_count() const { return frozen_count_; }
    size_t frozen_bytes() const { return frozen_bytes_; }
    // The changes after the last rename.
    const model::ChangeQueue& tail() const { return tail_; }
    // Appends what is written as it is to out.
    void append_frozen(std::string& out) const;

  private:
    StatePieces pieces_;
    size_t whole_pieces_ = 0;
    bool cut_inside_ = false;
    size_t frozen_count_ = 0;
    size_t frozen_bytes_ = 0;
    model::ChangeQueue tail_;
};

class UserChangeQueue {
  public:
    // Queues shorter than this are compacted by walking them; longer ones through the index.
    static constexpr size_t kIndexFrom = 64;

    // Replaces the whole queue.
    void assign(model::ChangeQueue changes);
    // Replaces the whole queue with the changes a text of change lines reads back as
    // (model::ParseChanges), the same queue as assign(ParseChanges(text)) gives.
    void assign_state(std::string text);
    // The same for a state whose text is the joined state's pieces one after another; the
    // queue refers to the shared pieces instead of holding a copy.
    void assign_joined(std::shared_ptr<const JoinedState> state);
    // Queues change after dropping every queued change it makes unnecessary.
    void append(model::ChangePtr change);
    // Appends every queued change's line and CR LF to out and empties the queue.
    void take_lines(std::string& out);
    void clear();
    // Empties the queue and gives back all its room.
    void release();

    size_t size() const { return frozen_count_ + live_; }
    bool empty() const { return size() == 0; }
    // Bytes the queued changes take as text: their lines with CR LF.
    size_t bytes() const { return bytes_; }
    // What the queue holds in memory, about: the changes (their fields and their line, each a
    // copy of the text), the queue's slots, dropped ones included, and the index. A stream's
    // bound is counted in these bytes, not in text, since a short line costs far more than
    // its length.
    size_t memory_bytes() const;
    // What one queued change costs beside its texts, about: the change object with its
    // strings and shared count, its slot and its index entries.
    static constexpr size_t kChangeCost = 320;
    // The queued changes in order.
    model::ChangeQueue changes() const;

  private:
    void build_index();
    // The key of a value change's object and value in by_value_.
    static void value_key(const model::VintorArea_AChange& change, std::string& key);
    void count_bytes();
    size_t frozen_bytes() const;
    // Drops the value's latest queued change when it is an add that the removal takes back
    // exactly (see model::append_compacted); true when the removal need not be queued either.
    bool cancel_latest_add(const model::VintorArea_AChange& removal,
                           std::vector<size_t>& of_object, std::vector<size_t>& of_value);

    // The front of the queue as the lines of its changes, each with CR LF: changes queued
    // before a rename, which no later change can drop.
    std::string frozen_;
    // Or the front of a joined state, shared (written before frozen_, which is empty then).
    std::shared_ptr<const JoinedState> joined_;
    size_t frozen_count_ = 0;
    // Queued changes in order after frozen_; entries dropped while indexed are empty until the
    // next flush.
    model::ChangeQueue queue_;
    size_t live_ = 0;
    size_t bytes_ = 0;
    bool indexed_ = false;
    // Upper-cased object name -> positions in queue_ of its changes, in order.
    std::unordered_map<std::string, std::vector<size_t>> by_object_;
    // The same for each value of an object (value changes only; see value_key).
    std::unordered_map<std::string, std::vector<size_t>> by_value_;
    // Changes before this position are never dropped: a rename was queued after them.
    size_t searchable_from_ = 0;
    // Scratch space of append, kept to spare allocations.
    std::string key_;
    model::ChangeQueue candidates_;
    std::vector<size_t> candidate_positions_;
};

}  // namespace relay
