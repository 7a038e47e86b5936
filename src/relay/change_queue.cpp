#include "relay/change_queue.h"

#include "base/text.h"

#include <algorithm>

namespace relay {

namespace {

size_t text_bytes(const model::ChangePtr& change) {
    return change->line().size() + 2;  // CR LF
}

}  // namespace

void UserChangeQueue::assign(model::ChangeQueue changes) {
    clear();
    queue_ = std::move(changes);
    live_ = queue_.size();
    for (const model::ChangePtr& c : queue_) bytes_ += text_bytes(c);
}

void UserChangeQueue::clear() {
    // A new user's whole state made the queue long once; its room is given back, or every
    // user would keep room for the whole game state for good.
    if (queue_.capacity() > kIndexFrom)
        model::ChangeQueue().swap(queue_);
    else
        queue_.clear();
    live_ = 0;
    bytes_ = 0;
    if (indexed_) {
        // Released, not cleared: clearing would wipe a large bucket array at every flush.
        decltype(by_object_)().swap(by_object_);
        indexed_ = false;
    }
    searchable_from_ = 0;
}

void UserChangeQueue::build_index() {
    if (live_ != queue_.size()) std::erase_if(queue_, [](const model::ChangePtr& c) { return !c; });
    by_object_.clear();
    searchable_from_ = 0;
    for (size_t i = 0; i < queue_.size(); ++i) {
        by_object_[base::to_upper(queue_[i]->ObjectName)].push_back(i);
        if (queue_[i]->renames_object()) searchable_from_ = i + 1;
    }
    indexed_ = true;
}

void UserChangeQueue::append(model::ChangePtr change) {
    if (!change) return;
    if (!indexed_ && queue_.size() < kIndexFrom) {
        model::append_compacted(queue_, std::move(change));
        live_ = queue_.size();
        bytes_ = 0;
        for (const model::ChangePtr& c : queue_) bytes_ += text_bytes(c);
        return;
    }
    if (!indexed_) build_index();
    // Compaction only ever drops a queued change of the new change's own object, and never one
    // queued before a rename; so the model's rule applied to just those changes decides the same.
    key_.assign(change->ObjectName);
    base::to_upper_in_place(key_);
    std::vector<size_t>& positions = by_object_[key_];
    std::erase_if(positions, [this](size_t p) { return !queue_[p]; });
    model::ChangeQueue& candidates = candidates_;
    std::vector<size_t>& candidate_positions = candidate_positions_;
    candidates.clear();
    candidate_positions.clear();
    for (size_t p : positions) {
        if (p < searchable_from_) continue;
        candidates.push_back(queue_[p]);
        candidate_positions.push_back(p);
    }
    model::append_compacted(candidates, change);
    // The survivors keep their order, so walking both lists together finds the dropped ones.
    size_t kept = 0;
    for (size_t i = 0; i < candidate_positions.size(); ++i) {
        if (kept < candidates.size() && candidates[kept] == queue_[candidate_positions[i]]) {
            ++kept;
            continue;
        }
        bytes_ -= text_bytes(queue_[candidate_positions[i]]);
        queue_[candidate_positions[i]].reset();
        --live_;
    }
    const size_t position = queue_.size();
    if (change->renames_object()) searchable_from_ = position + 1;
    positions.push_back(position);
    bytes_ += text_bytes(change);
    queue_.push_back(std::move(change));
    ++live_;
    candidates.clear();
}

void UserChangeQueue::take_lines(std::string& out) {
    if (live_ != queue_.size()) std::erase_if(queue_, [](const model::ChangePtr& c) { return !c; });
    model::append_change_lines(queue_, out);
    clear();
}

model::ChangeQueue UserChangeQueue::changes() const {
    model::ChangeQueue out;
    out.reserve(live_);
    for (const model::ChangePtr& c : queue_)
        if (c) out.push_back(c);
    return out;
}

}  // namespace relay
