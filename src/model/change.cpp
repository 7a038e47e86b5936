#include "model/change.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/text.h"
#include "http/header_list.h"

namespace model {

namespace {

bool same_name(std::string_view a, std::string_view b) {
    return base::equals_ignore_case(a, b);
}

}  // namespace

VintorArea_AChange::VintorArea_AChange() {
    diag::ClassCreated("VintorArea_AChange");
}

VintorArea_AChange::VintorArea_AChange(const VintorArea_AChange& other)
    : ObjectFunction(other.ObjectFunction),
      ObjectName(other.ObjectName),
      ValueName(other.ValueName),
      SetType(other.SetType),
      theValue(other.theValue),
      theRestOfValue(other.theRestOfValue),
      value_was_list(other.value_was_list),
      line_built_(other.line_built_),
      keys_built_(other.keys_built_),
      keys_(other.keys_),
      line_(other.line_) {
    diag::ClassCreated("VintorArea_AChange");
}

VintorArea_AChange::VintorArea_AChange(VintorArea_AChange&& other) noexcept
    : ObjectFunction(other.ObjectFunction),
      ObjectName(std::move(other.ObjectName)),
      ValueName(std::move(other.ValueName)),
      SetType(other.SetType),
      theValue(std::move(other.theValue)),
      theRestOfValue(std::move(other.theRestOfValue)),
      value_was_list(other.value_was_list),
      line_built_(other.line_built_),
      keys_built_(other.keys_built_),
      keys_(other.keys_),
      line_(std::move(other.line_)) {
    other.line_built_ = false;
    other.keys_built_ = false;
    diag::ClassCreated("VintorArea_AChange");
}

VintorArea_AChange& VintorArea_AChange::operator=(VintorArea_AChange&& other) noexcept {
    if (this == &other) return *this;
    ObjectFunction = other.ObjectFunction;
    ObjectName = std::move(other.ObjectName);
    ValueName = std::move(other.ValueName);
    SetType = other.SetType;
    theValue = std::move(other.theValue);
    theRestOfValue = std::move(other.theRestOfValue);
    value_was_list = other.value_was_list;
    line_ = std::move(other.line_);
    keys_ = other.keys_;
    line_built_ = other.line_built_;
    keys_built_ = other.keys_built_;
    other.line_built_ = false;
    other.keys_built_ = false;
    return *this;
}

VintorArea_AChange::~VintorArea_AChange() {
    diag::ClassDestroyed("VintorArea_AChange");
}

const VintorArea_AChange::CompareKeys& VintorArea_AChange::compare_keys() const {
    if (!keys_built_) {
        keys_.object = http::folded_name_hash(ObjectName);
        keys_.value = http::folded_name_hash(compared_value_name());
        keys_.renames = renames_object();
        keys_built_ = true;
    }
    return keys_;
}

std::string_view VintorArea_AChange::compared_value_name() const {
    return ObjectFunction == kValueChange ? std::string_view(ValueName) : std::string_view();
}

bool VintorArea_AChange::renames_object() const {
    return ObjectFunction == kValueChange && same_name(base::trim_view(ValueName), "NAME");
}

bool VintorArea_AChange::CanDelete(const VintorArea_AChange& theChange) const {
    const VintorArea_AChange& n = theChange;
    // A queued rename decides which object later names reach; it is never dropped.
    if (renames_object()) return false;
    const bool same_object = same_name(ObjectName, n.ObjectName);
    if (n.ObjectFunction == kObjectRemoved && same_object) return true;
    if (!same_object || !same_name(compared_value_name(), n.compared_value_name())) return false;
    if (ObjectFunction == kObjectCreated) return n.ObjectFunction == kObjectCreated;
    // A queued removal stays before a new creation: the creation alone would leave an existing
    // object with its old values.
    if (ObjectFunction != kValueChange || n.ObjectFunction != kValueChange) return false;
    switch (SetType) {
        case kSet:
            // An add, remove or set end works on the value this set leaves: the set stays.
            return n.SetType == kSet;
        case kSetEnd:
            if (!same_name(theValue, n.theValue)) return false;
            if (n.SetType == kSet) return true;
            // A later set end of the same key replaces the element this one left, but only if
            // this one worked on a closed list (on a plain text it emptied the value, on a list
            // without its closing "|" it joined a piece into a new element) and left exactly one
            // element ("|" in its key or rest makes several).
            if (n.SetType == kSetEnd)
                return value_was_list && theValue.find('|') == std::string::npos &&
                       theRestOfValue.find('|') == std::string::npos;
            // An add or remove of the key itself works on this set end's result.
            return false;
        default:
            return false;
    }
}

std::string VintorArea_AChange::ToString() const {
    std::string out;
    out.reserve(ObjectName.size() + ValueName.size() + theValue.size() + theRestOfValue.size() + 6);
    write_line(out);
    return out;
}

void VintorArea_AChange::write_line(std::string& out) const {
    switch (ObjectFunction) {
        case kObjectCreated:
            out += "+ ";
            out += ObjectName;
            return;
        case kObjectRemoved:
            out += "- ";
            out += ObjectName;
            return;
        case kValueChange:
            break;
        default:
            return;
    }
    std::string_view op;
    switch (SetType) {
        case kSet:
            op = " = ";
            break;
        case kAdd:
            op = " += ";
            break;
        case kRemove:
            op = " -= ";
            break;
        case kSetEnd:
            break;
        default:
            return;
    }
    out += ObjectName;
    out += '.';
    out += ValueName;
    if (SetType == kSetEnd) {
        out += ' ';
        out += theRestOfValue;
        out += ' ';
    } else {
        out += op;
    }
    out += theValue;
}

const std::string& VintorArea_AChange::line() const {
    if (!line_built_) {
        line_ = ToString();
        line_built_ = true;
    }
    return line_;
}

void VintorArea_AChange::append_line(std::string& out) const {
    if (line_built_) {
        out += line_;
        return;
    }
    write_line(out);
}

void VintorArea_AChange::Init() {
    ObjectFunction = kValueChange;
    ObjectName.clear();
    ValueName.clear();
    SetType = kSet;
    theValue.clear();
    theRestOfValue.clear();
    value_was_list = false;
    line_.clear();
    line_built_ = false;
    keys_built_ = false;
}

bool VintorArea_AChange::InitByString(std::string_view theString) {
    Init();
    return read_trimmed(base::trim_view(theString));
}

bool VintorArea_AChange::read_trimmed(std::string_view s) {
    constexpr auto npos = std::string_view::npos;
    const size_t dot = s.find('.');
    if (dot == npos) {
        const size_t p = s.find(' ');
        if (p == npos) return false;
        const std::string_view sign = s.substr(0, p);
        if (sign == "+") {
            ObjectFunction = kObjectCreated;
        } else if (sign == "-") {
            ObjectFunction = kObjectRemoved;
        } else {
            return false;
        }
        ObjectName.assign(base::ltrim_view(s.substr(p + 1)));
        return true;
    }
    ObjectFunction = kValueChange;
    ObjectName.assign(s.substr(0, dot));
    const std::string_view t = s.substr(dot + 1);
    const size_t p = t.find(' ');
    if (p == npos) return false;
    ValueName.assign(t.substr(0, p));
    const std::string_view u = base::ltrim_view(t.substr(p + 1));
    const size_t q = u.find(' ');
    if (q == npos) return false;
    const std::string_view op = u.substr(0, q);
    if (op == "=") {
        SetType = kSet;
    } else if (op == "+=") {
        SetType = kAdd;
    } else if (op == "-=") {
        SetType = kRemove;
    } else {
        SetType = kSetEnd;
        theRestOfValue.assign(op);
    }
    theValue.assign(u.substr(q + 1));
    return true;
}

namespace {

// Changes read from one text are kept in shared blocks of this many, one allocation for all of
// them; a queued change keeps its block alive.
constexpr size_t kChangesPerBlock = 128;

using ChangeBlock = std::vector<VintorArea_AChange>;

}  // namespace

namespace {

// Calls on_line(line) for every complete line of text, trimmed and not empty; returns the bytes
// used. A line ends at CR, and an LF right after that CR belongs to the line end.
template <class OnLine>
size_t walk_lines(std::string_view text, bool at_end, OnLine&& on_line) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    size_t pos = 0;
    for (;;) {
        // Lines are short: a plain scan beats a library call per line.
        const char* hit = begin + pos;
        while (hit != end && *hit != '\r') ++hit;
        if (hit == end) break;
        const size_t cr = static_cast<size_t>(hit - begin);
        size_t next = cr + 1;
        if (next == text.size() && !at_end) break;  // its LF may still come
        if (next < text.size() && text[next] == '\n') ++next;
        const std::string_view line = base::trim_view(text.substr(pos, cr - pos));
        pos = next;
        if (!line.empty()) on_line(line, text.size() - pos);
    }
    return pos;
}

}  // namespace

size_t parse_changes(std::string_view text, bool at_end, ChangeQueue& out) {
    std::shared_ptr<ChangeBlock> block;
    return walk_lines(text, at_end, [&](std::string_view line, size_t bytes_left) {
        if (!block || block->size() == block->capacity()) {
            // A change line takes at least four bytes with its line end.
            block = std::make_shared<ChangeBlock>();
            block->reserve(std::min(kChangesPerBlock, bytes_left / 4 + 1));
        }
        VintorArea_AChange& change = block->emplace_back();
        if (!change.read_trimmed(line)) {
            block->pop_back();
            return;
        }
        out.emplace_back(block, &change);
    });
}

size_t read_changes(std::string_view text, bool at_end,
                    const std::function<void(const VintorArea_AChange&)>& on_change) {
    VintorArea_AChange change;
    return walk_lines(text, at_end, [&](std::string_view line, size_t) {
        change.Init();
        if (change.read_trimmed(line)) on_change(change);
    });
}

ChangeQueue ParseChanges(std::string_view text) {
    ChangeQueue out;
    parse_changes(text, true, out);
    return out;
}

namespace {

// Whether the removal n takes back exactly what the queued add q did: q added n's element as a
// new element of a closed list (the area noted that), so the value is again what it was before.
bool cancels_out(const VintorArea_AChange& q, const VintorArea_AChange& n) {
    return q.ObjectFunction == kValueChange && q.SetType == kAdd && q.value_was_list &&
           q.theValue == n.theValue;
}

}  // namespace

void append_compacted(ChangeQueue& queue, ChangePtr change) {
    if (!change) return;
    const VintorArea_AChange& n = *change;
    const VintorArea_AChange::CompareKeys& nk = n.compare_keys();
    // Walked from the back so that what stays between a queued change and the new one is known
    // when that queued change is decided.
    bool later_of_object = false;    // a kept change of n's object
    bool later_object_work = false;  // a kept creation or removal of it, or a kept change other
                                     // than a set of n's value
    bool dropped = false;
    // A removal of the element that the value's latest queued change added to it, as a new
    // element of a closed list, gives back the value as it was: both go.
    bool may_cancel = n.ObjectFunction == kValueChange && n.SetType == kRemove;
    for (size_t i = queue.size(); i-- > 0;) {
        const VintorArea_AChange& q = *queue[i];
        const VintorArea_AChange::CompareKeys& qk = q.compare_keys();
        // Everything before a rename stays: it decides which object each name reached.
        if (qk.renames) break;
        // Another object: nothing to decide and nothing to note.
        if (qk.object != nk.object) continue;
        if (may_cancel && (q.ObjectFunction != kValueChange ||
                           (qk.value == nk.value && same_name(q.ValueName, n.ValueName)))) {
            may_cancel = false;
            if (cancels_out(q, n)) {
                queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
                return;
            }
        }
        bool drop = q.CanDelete(n);
        if (drop && n.ObjectFunction != kObjectRemoved) {
            if (q.ObjectFunction == kObjectCreated) {
                // Two creations in a row are one; with changes of the object between them, the
                // first creation is the object those changes found.
                drop = !later_of_object;
            } else if (q.SetType == kSetEnd && n.SetType == kSetEnd) {
                // The later set end must find the element this one left.
                drop = !later_object_work;
            }
        }
        if (drop) {
            queue[i].reset();
            dropped = true;
            continue;
        }
        if (!same_name(q.ObjectName, n.ObjectName)) continue;
        later_of_object = true;
        if (q.ObjectFunction != kValueChange || (q.SetType != kSet && qk.value == nk.value &&
                                                 same_name(q.ValueName, n.compared_value_name())))
            later_object_work = true;
    }
    if (dropped) std::erase_if(queue, [](const ChangePtr& c) { return !c; });
    queue.push_back(std::move(change));
}

void append_change_lines(const ChangeQueue& queue, std::string& out) {
    size_t total = out.size();
    for (const auto& c : queue) total += c->line().size() + 2;
    out.reserve(total);
    for (const auto& c : queue) {
        out += c->line();
        out += base::kNewLine;
    }
}

}  // namespace model
