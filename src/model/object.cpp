/*
 * Keeps an object's named values in the order they were first set, and reads, changes, prints and
 * copies them. Names are upper-cased and trimmed before a lookup, which scans the values while
 * they are few and probes a hash table of positions once there are more. SetValue edits the stored
 * text through the list operations, then tells the owner when the object's name has changed, and
 * last raises the change to the listening area. CopyValuesTo goes through SetValue, so copied
 * values are reported in the same way.
 */
#include "model/object.h"

#include <cstring>
#include <utility>

#include "base/text.h"
#include "model/area.h"
#include "model/change.h"
#include "model/list_ops.h"

namespace model {

namespace {

// Objects with more values than this keep a name index beside the ordered values.
constexpr size_t kValueIndexThreshold = 16;

// A value's position + 1 fills the lower half of its slot (an object never holds 2^32 values:
// each takes 64 bytes and more).
constexpr uint64_t kPositionBits = 0xffffffffu;

// FNV-1a over the name's bytes, its bits then mixed so that the lower ones (the slot) and the
// upper ones (kept in the slot) both depend on every byte.
uint64_t name_hash(std::string_view name) {
    uint64_t h = 14695981039346656037ull;
    for (char c : name) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 32;
    return h;
}

// Puts a value's slot into a table (a power of two long) that has a free slot.
void put_slot(std::vector<uint64_t>& slots, uint64_t h, size_t position) {
    const size_t mask = slots.size() - 1;
    size_t i = static_cast<size_t>(h) & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    // The upper half holds the hash's upper bits as a tag, the lower half the position plus 1, so
    // that position 0 is stored as 1 and a slot of 0 can mean free.
    slots[i] = (h >> 32) << 32 | (static_cast<uint64_t>(position) + 1);
}

const std::string kEmpty;
const std::string kName = "NAME";

bool is_name(const std::string& value_name) {
    return value_name.size() == 4 && std::memcmp(value_name.data(), "NAME", 4) == 0;
}

}  // namespace

VintorObject::VintorObject(ModelFlavor flavor) : flavor_(flavor) {}

// Unlike Clear, this does not report the lost name to owner_.
VintorObject::~VintorObject() {
    values_.clear();
    value_slots_.clear();
    theMainInterface = nullptr;
}

// Sets the area that receives value changes; null stops the reports. Renames go to owner_ instead,
// which this does not touch.
void VintorObject::Set_MainInterface(VintorArea* area) {
    theMainInterface = area;
}

void VintorObject::Clear() {
    if (owner_ == nullptr) {
        values_.clear();
        // An empty table also switches find_position back to scanning, so no slot can point at a
        // cleared value.
        std::vector<uint64_t>().swap(value_slots_);
        return;
    }
    // A copy, because name() returns a reference into the values cleared next.
    const std::string old_name = name();
    values_.clear();
    std::vector<uint64_t>().swap(value_slots_);
    if (!old_name.empty()) owner_->object_renamed(this, old_name);
}

// Expects a name already upper-cased and trimmed, since the comparison is exact; returns npos when
// the name is absent.
size_t VintorObject::find_position(std::string_view normalized) const {
    if (value_slots_.empty()) {
        for (size_t i = 0; i < values_.size(); ++i)
            if (values_[i].theName == normalized) return i;
        return std::string::npos;
    }
    const uint64_t h = name_hash(normalized);
    const uint64_t tag = h >> 32;
    const size_t mask = value_slots_.size() - 1;
    for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
        const uint64_t slot = value_slots_[i];
        // A free slot ends the search, because put_slot would have used it for this name. This
        // holds as long as slots are not freed one by one.
        if (slot == 0) return std::string::npos;
        if ((slot >> 32) != tag) continue;
        const size_t position = static_cast<size_t>(slot & kPositionBits) - 1;
        // Different names can share a tag, so the full name decides.
        if (values_[position].theName == normalized) return position;
    }
}

// Call this right after appending the value at position, as the sizes tested here already count
// it. The 17th value builds the first table with 64 slots; the 33rd makes 66 exceed 64 and doubles
// it to 128.
void VintorObject::index_value(size_t position) {
    if (value_slots_.empty()) {
        if (values_.size() > kValueIndexThreshold) build_value_index(2 * values_.size());
        return;
    }
    // At most half full: a lookup of a missing name ends after a probe or two.
    if (2 * values_.size() > value_slots_.size()) {
        // The rebuild enters every value, the new one included, so it must not be put in again
        // below.
        build_value_index(2 * value_slots_.size());
        return;
    }
    put_slot(value_slots_, name_hash(values_[position].theName), position);
}

void VintorObject::build_value_index(size_t slots) {
    // Sizes are powers of two from 64 up, as the masks in put_slot and find_position require.
    size_t size = 64;
    while (size < slots) size *= 2;
    value_slots_.assign(size, 0);
    for (size_t position = 0; position < values_.size(); ++position)
        put_slot(value_slots_, name_hash(values_[position].theName), position);
}

// The reference points into the stored value, or to a shared empty text when there is no name;
// copy it before changing the values.
const std::string& VintorObject::name() const {
    // "NAME" is the first value of every object an area created.
    if (!values_.empty() && is_name(values_.front().theName)) return values_.front().theValue;
    const size_t pos = find_position(kName);
    return pos == std::string::npos ? kEmpty : values_[pos].theValue;
}

// The pointer holds only until the values are cleared or a new one is added, which may move them
// all.
const std::string* VintorObject::find_value(std::string_view theName) const {
    const size_t pos = find_position(base::upper_trim(theName));
    return pos == std::string::npos ? nullptr : &values_[pos].theValue;
}

void VintorObject::SetValue(std::string_view theName, std::string_view theValue, int32_t theType,
                            std::string_view theRestOfValue) {
    std::string n = base::upper_trim(theName);
    VintorArea* const area = theMainInterface;
    // Without a listener no change is built at all.
    std::shared_ptr<VintorArea_AChange> change;
    if (area != nullptr && area->reports_changes()) {
        change = std::make_shared<VintorArea_AChange>();
        change->ObjectFunction = kValueChange;
        // Taken before the edit, so a rename is reported under the old name.
        change->ObjectName = name();
        change->ValueName = n;
        change->SetType = theType;
        change->theValue.assign(theValue);
        change->theRestOfValue.assign(theRestOfValue);
    }
    const bool renames = owner_ != nullptr && is_name(n);
    std::string old_name;
    if (renames) old_name = name();

    const size_t pos = find_position(n);
    if (pos != std::string::npos) {
        std::string& v = values_[pos].theValue;
        switch (theType) {
            case kSet:
                v.assign(theValue);
                break;
            case kAdd:
                // Must run before the add below, which would make the element present. Adding b to
                // |a| sets the flag; adding a does not, because removing a afterwards would also
                // take the earlier one.
                if (change && v.size() <= kMostCheckedListBytes && is_closed_list(v) &&
                    !theValue.empty() && theValue.find('|') == std::string_view::npos)
                    change->value_was_list = !list_contains_exact(v, theValue);
                list_add_in_place(v, theValue);
                break;
            case kRemove:
                list_remove_in_place(v, theValue);
                break;
            case kSetEnd:
                // Read before the edit, as it describes the value the set end found.
                if (change) change->value_was_list = is_closed_list(v);
                list_set_end_in_place(v, theValue, theRestOfValue, true);
                break;
            // An unknown type leaves an existing value as it is, though the change is still
            // raised.
            default:
                break;
        }
    } else {
        std::string v;
        switch (theType) {
            case kSet:
                v.assign(theValue);
                break;
            // Removing from an absent value still creates it, with empty text.
            case kRemove:
                break;
            case kSetEnd:
                list_set_end_in_place(v, theValue, theRestOfValue, false);
                break;
            // kAdd, and here also any unknown type, starts a list: adding a gives |a|.
            default:
                list_add_in_place(v, theValue);
                break;
        }
        values_.emplace_back(std::move(n), std::move(v));
        index_value(values_.size() - 1);
    }
    // Compared after the value is stored, so setting the same name again does not notify the
    // owner.
    if (renames && name() != old_name) owner_->object_renamed(this, old_name);
    // Last: the handler may remove this very object.
    if (change) area->RaiseEvent_Change(change);
}

std::string VintorObject::GetValue(std::string_view theName, int32_t theType,
                                   std::string_view theValue) const {
    const size_t pos = find_position(base::upper_trim(theName));
    // A missing value gives empty text even for kReadContains, not "0".
    if (pos == std::string::npos) return std::string();
    const std::string& v = values_[pos].theValue;
    switch (theType) {
        case kReadValue:
            return v;
        case kReadContains: {
            // A stored plain abc does not contain abc for the game server, which needs the
            // separators in the text; for other flavors it does.
            const bool found = flavor_ == ModelFlavor::game_server
                                   ? list_contains_exact(v, theValue)
                                   : ListContains(v, theValue);
            return found ? "1" : "0";
        }
        case kReadEnd:
            return ListGetEnd(v, theValue, true);
        default:
            return std::string();
    }
}

void VintorObject::append_lines(bool WithCreation, std::string& out) const {
    const std::string& n = name();
    if (WithCreation) {
        out += "+ ";
        out += n;
        out += base::kNewLine;
    }
    for (const auto& v : values_) {
        out += n;
        out += '.';
        out += v.theName;
        out += " = ";
        out += v.theValue;
        out += base::kNewLine;
    }
}

std::string VintorObject::ToString(bool WithCreation) const {
    std::string out;
    append_lines(WithCreation, out);
    return out;
}

void VintorObject::CopyValuesTo(VintorObject& theObject) const {
    // Copied first: a change handler may alter this object or remove either one meanwhile.
    std::vector<std::pair<std::string, std::string>> copy;
    copy.reserve(values_.size());
    // The name is left out, so the target keeps its own.
    for (const auto& v : values_)
        if (!is_name(v.theName)) copy.emplace_back(v.theName, v.theValue);
    // Fetched before the loop, because theObject may be gone after a SetValue and could not be
    // asked then.
    VintorArea* const guard = theObject.owner_;
    const uint64_t removals = guard ? guard->removals_ : 0;
    for (const auto& [name, value] : copy) {
        theObject.SetValue(name, value, kSet, std::string_view());
        // Any change of the counter ends the copy, even if another object was removed, and the
        // remaining values are not set. Without an owner there is no such check.
        if (guard && guard->removals_ != removals) return;
    }
}

}  // namespace model
