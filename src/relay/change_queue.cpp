#include "relay/change_queue.h"

#include "base/text.h"

#include <algorithm>

namespace relay {

namespace {

size_t text_bytes(const model::ChangePtr& change) {
    return change->line().size() + 2;  // CR LF
}

// How the reader takes one line (cut at its CR, the LF after the CR belonging to the line end).
enum class LineShape {
    // Read as a change whose own line is exactly this text, ended by CR LF: trimmed already,
    // one blank between the value name and the operator. Every line an area writes for a
    // value without blanks at its end has this shape.
    verbatim,
    verbatim_rename,  // the same, and the change renames its object (its value NAME)
    other,            // anything else: read it as the reader does
};

LineShape shape_of(std::string_view line, bool crlf) {
    if (!crlf || line.empty() || line.front() == ' ' || line.back() == ' ') return LineShape::other;
    const size_t dot = line.find('.');
    if (dot == std::string_view::npos) {
        const bool object_change = line.size() >= 3 && (line[0] == '+' || line[0] == '-') &&
                                   line[1] == ' ' && line[2] != ' ';
        return object_change ? LineShape::verbatim : LineShape::other;
    }
    const std::string_view rest = line.substr(dot + 1);
    const size_t blank = rest.find(' ');
    if (blank == std::string_view::npos || rest[blank + 1] == ' ') return LineShape::other;
    if (rest.find(' ', blank + 1) == std::string_view::npos) return LineShape::other;
    return base::equals_ignore_case(rest.substr(0, blank), "NAME") ? LineShape::verbatim_rename
                                                                   : LineShape::verbatim;
}

// How a whole state's text reads: its changes, where the last rename's line ends, how many
// changes lie before that, and whether those lines (and all of them) are their changes' lines
// already. Lines are cut as model::ParseChanges cuts them.
struct StateScan {
    size_t count = 0;
    size_t cut = 0;
    size_t frozen_count = 0;
    bool verbatim = true;
    bool verbatim_to_cut = true;
};

StateScan scan_state(std::string_view all) {
    StateScan scan;
    model::VintorArea_AChange scratch;
    for (size_t pos = 0;;) {
        const size_t cr = all.find('\r', pos);
        if (cr == std::string_view::npos) break;
        size_t next = cr + 1;
        const bool crlf = next < all.size() && all[next] == '\n';
        if (crlf) ++next;
        const std::string_view raw = all.substr(pos, cr - pos);
        pos = next;
        bool rename = false;
        switch (shape_of(raw, crlf)) {
            case LineShape::verbatim_rename:
                rename = true;
                [[fallthrough]];
            case LineShape::verbatim:
                ++scan.count;
                break;
            case LineShape::other:
                scan.verbatim = false;
                if (base::trim_view(raw).empty() || !scratch.InitByString(raw)) continue;
                ++scan.count;
                rename = scratch.renames_object();
                break;
        }
        if (rename) {
            scan.cut = pos;
            scan.frozen_count = scan.count;
            scan.verbatim_to_cut = scan.verbatim;
        }
    }
    return scan;
}

std::string rewritten(std::string_view text) {
    std::string out;
    model::append_change_lines(model::ParseChanges(text), out);
    return out;
}

}  // namespace

StatePiece::StatePiece(std::string text) : text_(std::move(text)) {
    const StateScan scan = scan_state(text_);
    count_ = scan.count;
    if (scan.cut > 0) {
        rename_end_ = scan.cut;
        count_to_rename_ = scan.frozen_count;
    }
    if (scan.verbatim) return;
    auto lines = std::make_unique<Rewritten>();
    lines->whole = rewritten(text_);
    if (scan.cut > 0 && !scan.verbatim_to_cut)
        lines->to_rename = rewritten(std::string_view(text_).substr(0, scan.cut));
    rewritten_ = std::move(lines);
}

std::string_view StatePiece::written_to_rename() const {
    if (rewritten_ && rewritten_->to_rename) return *rewritten_->to_rename;
    return std::string_view(text_).substr(0, has_rename() ? rename_end_ : 0);
}

JoinedState::JoinedState(StatePieces pieces) : pieces_(std::move(pieces)) {
    size_t last = pieces_.size();
    while (last > 0 && !pieces_[last - 1]->has_rename()) --last;
    size_t rest = 0;  // the first piece read back whole
    if (last > 0) {
        whole_pieces_ = last - 1;
        cut_inside_ = true;
        for (size_t i = 0; i < whole_pieces_; ++i) {
            frozen_count_ += pieces_[i]->count();
            frozen_bytes_ += pieces_[i]->written().size();
        }
        const StatePiece& cut = *pieces_[whole_pieces_];
        frozen_count_ += cut.count_to_rename();
        frozen_bytes_ += cut.written_to_rename().size();
        model::parse_changes(std::string_view(cut.text()).substr(cut.rename_end()), true, tail_);
        rest = last;
    }
    for (size_t i = rest; i < pieces_.size(); ++i)
        model::parse_changes(pieces_[i]->text(), true, tail_);
}

void JoinedState::append_frozen(std::string& out) const {
    out.reserve(out.size() + frozen_bytes_);
    for (size_t i = 0; i < whole_pieces_; ++i) out += pieces_[i]->written();
    if (cut_inside_) out += pieces_[whole_pieces_]->written_to_rename();
}

void UserChangeQueue::assign(model::ChangeQueue changes) {
    clear();
    queue_ = std::move(changes);
    live_ = queue_.size();
    count_bytes();
}

void UserChangeQueue::assign_state(std::string text) {
    clear();
    const std::string_view all(text);
    const StateScan scan = scan_state(all);
    model::parse_changes(all.substr(scan.cut), true, queue_);
    live_ = queue_.size();
    if (scan.cut > 0) {
        if (scan.verbatim_to_cut) {
            text.resize(scan.cut);
            frozen_ = std::move(text);
        } else {
            model::append_change_lines(model::ParseChanges(all.substr(0, scan.cut)), frozen_);
        }
        frozen_count_ = scan.frozen_count;
    }
    count_bytes();
}

void UserChangeQueue::assign_joined(std::shared_ptr<const JoinedState> state) {
    clear();
    if (!state) return;
    queue_ = state->tail();
    live_ = queue_.size();
    frozen_count_ = state->frozen_count();
    if (frozen_count_ > 0 || state->frozen_bytes() > 0) joined_ = std::move(state);
    count_bytes();
}

size_t UserChangeQueue::frozen_bytes() const {
    return frozen_.size() + (joined_ ? joined_->frozen_bytes() : 0);
}

void UserChangeQueue::count_bytes() {
    bytes_ = frozen_bytes();
    for (const model::ChangePtr& c : queue_)
        if (c) bytes_ += text_bytes(c);
}

void UserChangeQueue::release() {
    clear();
    model::ChangeQueue().swap(queue_);
    std::string().swap(key_);
    model::ChangeQueue().swap(candidates_);
    std::vector<size_t>().swap(candidate_positions_);
}

size_t UserChangeQueue::memory_bytes() const {
    // Each text of a change is held about twice: in its fields and in its line.
    // A joined state's front counts whole, as if it were the queue's own: the bounds on what
    // waiting users hold stay as they were (see Vintor_RS_AGame::waiting_state_bytes).
    const size_t front = frozen_.capacity() + (joined_ ? joined_->frozen_bytes() : 0);
    return front + 2 * (bytes_ - frozen_bytes()) + live_ * kChangeCost +
           (queue_.capacity() - live_) * sizeof(model::ChangePtr) +
           (indexed_ ? by_object_.size() * kChangeCost / 2 : 0);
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
    std::string().swap(frozen_);
    joined_.reset();
    frozen_count_ = 0;
    if (indexed_) {
        // Released, not cleared: clearing would wipe a large bucket array at every flush.
        decltype(by_object_)().swap(by_object_);
        decltype(by_value_)().swap(by_value_);
        indexed_ = false;
    }
    searchable_from_ = 0;
}

void UserChangeQueue::value_key(const model::VintorArea_AChange& change, std::string& key) {
    // Length first, so that no two pairs of names share a key.
    key.assign(std::to_string(change.ObjectName.size()));
    key += ':';
    key += change.ObjectName;
    key += change.ValueName;
    base::to_upper_in_place(key);
}

void UserChangeQueue::build_index() {
    if (live_ != queue_.size()) std::erase_if(queue_, [](const model::ChangePtr& c) { return !c; });
    if (queue_.capacity() > 2 * queue_.size() + kIndexFrom) queue_.shrink_to_fit();
    decltype(by_object_)().swap(by_object_);
    decltype(by_value_)().swap(by_value_);
    searchable_from_ = 0;
    for (size_t i = 0; i < queue_.size(); ++i) {
        by_object_[base::to_upper(queue_[i]->ObjectName)].push_back(i);
        if (queue_[i]->ObjectFunction == model::kValueChange) {
            value_key(*queue_[i], key_);
            by_value_[key_].push_back(i);
        }
        if (queue_[i]->renames_object()) searchable_from_ = i + 1;
    }
    indexed_ = true;
}

void UserChangeQueue::append(model::ChangePtr change) {
    if (!change) return;
    if (!indexed_ && queue_.size() < kIndexFrom) {
        const size_t before = queue_.size();
        const size_t added = text_bytes(change);
        model::append_compacted(queue_, std::move(change));
        live_ = queue_.size();
        if (live_ == before + 1)
            bytes_ += added;  // nothing dropped
        else
            count_bytes();
        return;
    }
    // Dropped changes leave their slots until the next flush; a queue that is not flushed for
    // long (its stream does not read) would keep a slot and an index key for every change it
    // ever took, so the slots are given back once they outnumber the changes.
    if (!indexed_ || queue_.size() - live_ > live_ + kIndexFrom) build_index();
    key_.assign(change->ObjectName);
    base::to_upper_in_place(key_);
    std::vector<size_t>& positions = by_object_[key_];
    const size_t position = queue_.size();
    if (change->ObjectFunction == model::kValueChange && change->SetType != model::kSetEnd &&
        !change->renames_object()) {
        // A value change that is no set end drops only queued changes of its own value: an add
        // or remove none at all, a set every set and matching set end of it (the model's
        // further rules concern creations and set ends alone). Its own value's list says which.
        value_key(*change, key_);
        std::vector<size_t>& same_value = by_value_[key_];
        if (change->SetType == model::kRemove && cancel_latest_add(*change, positions, same_value))
            return;
        if (change->SetType == model::kSet) {
            size_t kept = 0;
            for (size_t p : same_value) {
                model::ChangePtr& queued = queue_[p];
                if (!queued) continue;
                if (p >= searchable_from_ && queued->CanDelete(*change)) {
                    bytes_ -= text_bytes(queued);
                    queued.reset();
                    --live_;
                    continue;
                }
                same_value[kept++] = p;
            }
            same_value.resize(kept);
        }
        same_value.push_back(position);
        positions.push_back(position);
        bytes_ += text_bytes(change);
        queue_.push_back(std::move(change));
        ++live_;
        return;
    }
    // Compaction only ever drops a queued change of the new change's own object, and never one
    // queued before a rename; so the model's rule applied to just those changes decides the same.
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
    if (change->renames_object()) searchable_from_ = position + 1;
    positions.push_back(position);
    if (change->ObjectFunction == model::kValueChange) {
        value_key(*change, key_);
        by_value_[key_].push_back(position);
    }
    bytes_ += text_bytes(change);
    queue_.push_back(std::move(change));
    ++live_;
    candidates.clear();
}

bool UserChangeQueue::cancel_latest_add(const model::VintorArea_AChange& removal,
                                        std::vector<size_t>& of_object,
                                        std::vector<size_t>& of_value) {
    while (!of_value.empty() && !queue_[of_value.back()]) of_value.pop_back();
    if (of_value.empty() || of_value.back() < searchable_from_) return false;
    const size_t p = of_value.back();
    const model::VintorArea_AChange& latest = *queue_[p];
    if (latest.SetType != model::kAdd || !latest.value_was_list ||
        latest.theValue != removal.theValue)
        return false;
    // A creation or removal of the object since then would stand between the two.
    for (size_t i = of_object.size(); i-- > 0 && of_object[i] > p;) {
        const model::ChangePtr& c = queue_[of_object[i]];
        if (c && c->ObjectFunction != model::kValueChange) return false;
    }
    bytes_ -= text_bytes(queue_[p]);
    queue_[p].reset();
    --live_;
    of_value.pop_back();
    return true;
}

void UserChangeQueue::take_lines(std::string& out) {
    if (joined_) {
        out.reserve(out.size() + bytes_);
        joined_->append_frozen(out);
    }
    if (!frozen_.empty()) {
        if (out.empty())
            out.swap(frozen_);
        else
            out.append(frozen_);
    }
    if (live_ != queue_.size()) std::erase_if(queue_, [](const model::ChangePtr& c) { return !c; });
    model::append_change_lines(queue_, out);
    clear();
}

model::ChangeQueue UserChangeQueue::changes() const {
    std::string front;
    if (joined_) joined_->append_frozen(front);
    front += frozen_;
    model::ChangeQueue out = model::ParseChanges(front);
    out.reserve(out.size() + live_);
    for (const model::ChangePtr& c : queue_)
        if (c) out.push_back(c);
    return out;
}

}  // namespace relay
