/*
 * Keeps a game's objects in a vector that owns them and in a name index of plain pointers, and
 * reports changes through OnChange. An object's slot_ is its position in the vector; adding,
 * removing and renaming must keep slot_, vector and index in step. Operations finish their own
 * changes to the area before raising the event, since the handler may change the area again.
 */
#include "model/area.h"

#include <utility>

#include "base/event.h"
#include "base/text.h"
#include "model/list_ops.h"

namespace model {

VintorArea::VintorArea(ModelFlavor flavor) : flavor_(flavor) {}

VintorArea::~VintorArea() {
    Clear();
}

// The index goes first because its pointers do not own the objects. The swap leaves the list empty
// before the objects are cleared, and each has lost its owner_ by then. One step of removals_ is
// enough for any number of objects, as NewObject compares it only for equality.
void VintorArea::Clear() {
    by_name_.clear();
    std::vector<std::unique_ptr<VintorObject>> gone;
    gone.swap(objects_);
    ++removals_;
    for (auto& o : gone) {
        o->owner_ = nullptr;
        o->Clear();
    }
}

VintorObject* VintorArea::find_normalized(const std::string& normalized) const {
    const auto [first, last] = by_name_.equal_range(normalized);
    if (first == last) return nullptr;
    VintorObject* best = first->second;
    // Entries of equal name have no useful order in the index, so the lowest slot wins: of slots 4
    // and 2, the object at 2 is found.
    for (auto it = std::next(first); it != last; ++it)
        if (it->second->slot_ < best->slot_) best = it->second;
    return best;
}

void VintorArea::index_add(VintorObject* object) {
    by_name_.emplace(object->name(), object);
}

void VintorArea::index_remove(VintorObject* object, const std::string& name) {
    const auto [first, last] = by_name_.equal_range(name);
    for (auto it = first; it != last; ++it) {
        // Several objects may share the name, so the entry is matched by pointer.
        if (it->second == object) {
            by_name_.erase(it);
            return;
        }
    }
}

// The old name must be passed in, because object->name() already gives the new one.
void VintorArea::object_renamed(VintorObject* object, const std::string& old_name) {
    index_remove(object, old_name);
    index_add(object);
}

VintorObject* VintorArea::NewObject(std::string_view theName) {
    std::string n = base::upper_trim(theName);
    if (find_normalized(n) != nullptr) {
        if (logs()) {
            std::string line = "ERROR: object ";
            line += theName;
            line += " still exists";
            diag::WriteLog(line);
        }
        return nullptr;
    }
    auto created = std::make_unique<VintorObject>(flavor_);
    // The creation change stands for these two; they are set before the object reports anything.
    created->values_.emplace_back("NAME", n);
    created->values_.emplace_back("INVISIBLE", "*");
    VintorObject* const object = created.get();
    object->owner_ = this;
    object->slot_ = objects_.size();
    objects_.push_back(std::move(created));
    index_add(object);
    object->Set_MainInterface(this);
    if (!reports_changes()) return object;

    auto change = make_change();
    change->ObjectFunction = kObjectCreated;
    change->ObjectName = n;
    // Remembered to tell whether the handler removed anything. If the count is unchanged, the
    // pointer is still valid; otherwise it may dangle, so the name is looked up again, which can
    // give nullptr.
    const uint64_t removals = removals_;
    RaiseEvent_Change(change);
    // The handler may have removed objects, this one among them.
    return removals == removals_ ? object : find_normalized(n);
}

VintorObject* VintorArea::GetObject(std::string_view theName, bool LogNotFound) {
    const std::string n = base::upper_trim(theName);
    VintorObject* const found = find_normalized(n);
    if (found == nullptr && LogNotFound && logs())
        diag::WriteLog("ERROR: object " + n + " not found");
    return found;
}

const VintorObject* VintorArea::GetObject(std::string_view theName, bool LogNotFound) const {
    return const_cast<VintorArea*>(this)->GetObject(theName, LogNotFound);
}

// Fills the gap with the last object instead of shifting the rest: removing slot 1 of A, B, C, D
// leaves A, D, C, with D's slot_ set to 1. The removed object is destroyed on return.
void VintorArea::remove_at(size_t position) {
    std::unique_ptr<VintorObject> gone = std::move(objects_[position]);
    index_remove(gone.get(), gone->name());
    // When the last object itself is removed, its entry is already null, and setting slot_ through
    // it would crash.
    if (position + 1 != objects_.size()) {
        objects_[position] = std::move(objects_.back());
        objects_[position]->slot_ = position;
    }
    objects_.pop_back();
    ++removals_;
    gone->owner_ = nullptr;
}

void VintorArea::RemoveObject(std::string_view theName, bool LogNotFound) {
    std::string n = base::upper_trim(theName);
    VintorObject* const found = find_normalized(n);
    if (found == nullptr) {
        if (LogNotFound && logs()) diag::WriteLog("ERROR: object " + n + " not found");
        return;
    }
    // The object is gone after this call, so the change below is built from the name alone, and
    // the handler sees the area without it.
    remove_at(found->slot_);
    if (!reports_changes()) return;
    auto change = make_change();
    change->ObjectFunction = kObjectRemoved;
    change->ObjectName = std::move(n);
    RaiseEvent_Change(change);
}

void VintorArea::RaiseEvent_Change(const ChangePtr& theChange) {
    base::raise_event("Event VintorArea_Change", OnChange, theChange);
}

std::string VintorArea::ToString() const {
    size_t total = 0;
    for (const auto& o : objects_) {
        const size_t name_size = o->name().size();
        // Room for "+ " and a two-byte line end; the 6 below covers ".", " = " and the line end.
        // The total only sizes the reservation.
        total += name_size + 4;
        for (const auto& v : o->values())
            total += name_size + v.theName.size() + v.theValue.size() + 6;
    }
    std::string out;
    out.reserve(total);
    for (const auto& o : objects_) o->append_lines(true, out);
    return out;
}

void VintorArea::Make_Change(const VintorArea_AChange& theChange) {
    switch (theChange.ObjectFunction) {
        case kValueChange: {
            VintorObject* const o = GetObject(theChange.ObjectName, true);
            if (o != nullptr)
                o->SetValue(theChange.ValueName, theChange.theValue, theChange.SetType,
                            theChange.theRestOfValue);
            break;
        }
        case kObjectCreated:
            NewObject(theChange.ObjectName);
            break;
        case kObjectRemoved:
            RemoveObject(theChange.ObjectName, true);
            break;
        default:
            break;
    }
}

void VintorArea::look_ahead(const VintorArea_AChange& theChange) const {
    if (theChange.ObjectFunction != kValueChange) return;
    // Uses find_normalized because GetObject could log a missing object.
    if (const VintorObject* o = find_normalized(base::upper_trim(theChange.ObjectName)))
        o->look_ahead(theChange.ValueName);
}

void VintorArea::CopyObject(std::string_view Src_ObjectName, std::string_view Dest_ObjectName) {
    VintorObject* const source = GetObject(Src_ObjectName, true);
    // Both lookups run before the check, so two missing objects are both logged in the relay
    // flavor.
    VintorObject* const dest = GetObject(Dest_ObjectName, true);
    if (source != nullptr && dest != nullptr) source->CopyValuesTo(*dest);
}

}  // namespace model
