// A user's queue of changes waiting to be written. It compacts exactly as the game state
// model's queues do, but a long queue (a user whose stream is not open yet holds the whole game
// state) keeps an index by object name, so a new change is compared only with the queued
// changes of its own object instead of with every queued change. A new user's whole state stays
// text up to its last rename, since compaction never reaches past a queued rename: only the
// changes after it are read back into changes.
#pragma once

#include "model/change.h"

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace relay {

class UserChangeQueue {
  public:
    // Queues shorter than this are compacted by walking them; longer ones through the index.
    static constexpr size_t kIndexFrom = 64;

    // Replaces the whole queue.
    void assign(model::ChangeQueue changes);
    // Replaces the whole queue with the changes a text of change lines reads back as
    // (model::ParseChanges), the same queue as assign(ParseChanges(text)) gives.
    void assign_state(std::string text);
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
    // Drops the value's latest queued change when it is an add that the removal takes back
    // exactly (see model::append_compacted); true when the removal need not be queued either.
    bool cancel_latest_add(const model::VintorArea_AChange& removal,
                           std::vector<size_t>& of_object, std::vector<size_t>& of_value);

    // The front of the queue as the lines of its changes, each with CR LF: changes queued
    // before a rename, which no later change can drop.
    std::string frozen_;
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
