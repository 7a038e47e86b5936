// The game state of one game: an ordered list of named objects, found by name through an index,
// and the Change event that reports every modification as a shared, immutable change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/diagnostics.h"
#include "model/change.h"
#include "model/object.h"

namespace model {

class VintorArea {
  public:
    explicit VintorArea(ModelFlavor flavor = ModelFlavor::relay);
    ~VintorArea();
    VintorArea(const VintorArea&) = delete;
    VintorArea& operator=(const VintorArea&) = delete;

    // Raised once for every reported modification, inside the operation that caused it. Set once
    // by the owner; the handler may change the area again (nested changes are delivered before
    // the outer operation returns) but must not replace this function or destroy the area.
    std::function<void(const ChangePtr&)> OnChange;

    // Releases every object, reporting nothing.
    void Clear();
    // Creates an object named theName (upper-cased, trimmed) with "NAME" and "INVISIBLE" = "*"
    // and reports its creation; nullptr when an object of that name exists.
    VintorObject* NewObject(std::string_view theName);
    // The first object in list order whose "NAME" value equals the normalised theName. The relay
    // build writes "ERROR: object N not found" when LogNotFound; the game server's never does.
    VintorObject* GetObject(std::string_view theName, bool LogNotFound = false);
    const VintorObject* GetObject(std::string_view theName, bool LogNotFound = false) const;
    // Removes that object (the last object moves into its position) and reports the removal.
    void RemoveObject(std::string_view theName, bool LogNotFound = false);
    // Raises Change.
    void RaiseEvent_Change(const ChangePtr& theChange);
    // The whole area as change lines ("+ N" and every value of each object, in list order).
    std::string ToString() const;
    // Applies a change: a value change through the object's SetValue, a creation through
    // NewObject, a removal through RemoveObject (each reported again); anything else is ignored.
    void Make_Change(const VintorArea_AChange& theChange);
    // Asks the processor to fetch what applying theChange will look up first (its value's slot
    // in its object's index), so that applying a long list of changes overlaps the waits for
    // memory instead of taking them one at a time. Changes nothing, logs nothing.
    void look_ahead(const VintorArea_AChange& theChange) const;
    // Copies the values of one object into another (both looked up with LogNotFound).
    void CopyObject(std::string_view Src_ObjectName, std::string_view Dest_ObjectName);

    // The objects in list order.
    size_t object_count() const { return objects_.size(); }
    VintorObject& object_at(size_t position) { return *objects_[position]; }
    const VintorObject& object_at(size_t position) const { return *objects_[position]; }
    ModelFlavor flavor() const { return flavor_; }
    // True when a Change handler is set; without one no change is built at all.
    bool reports_changes() const { return static_cast<bool>(OnChange); }

  private:
    friend class VintorObject;

    VintorObject* find_normalized(const std::string& normalized) const;
    void index_add(VintorObject* object);
    void index_remove(VintorObject* object, const std::string& name);
    // The object's "NAME" value changed from old_name: its index entry follows.
    void object_renamed(VintorObject* object, const std::string& old_name);
    void remove_at(size_t position);
    bool logs() const { return flavor_ == ModelFlavor::relay; }

    std::vector<std::unique_ptr<VintorObject>> objects_;
    // Name -> objects of that name; more than one only after a "NAME" value was set to another
    // object's name. The first in list order is the one found.
    std::unordered_multimap<std::string, VintorObject*> by_name_;
    ModelFlavor flavor_;
    // Counts removals, so an operation can tell whether its own event removed objects.
    uint64_t removals_ = 0;
    diag::InstanceCount count_{"VintorArea"};
};

}  // namespace model
