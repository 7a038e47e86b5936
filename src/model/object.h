// One named object of a game's area: an ordered set of named text values, changed by the four
// set types and read by the three read types; every change is reported through its area.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/diagnostics.h"
#include "http/header_list.h"

namespace model {

class VintorArea;

// The two programs' builds of the area and its objects. The game server's writes no debug lines
// and tests membership without supplying missing separators.
enum class ModelFlavor { relay, game_server };

// Read types of GetValue.
inline constexpr int32_t kReadValue = 1;
inline constexpr int32_t kReadContains = 2;
inline constexpr int32_t kReadEnd = 3;

class VintorObject {
  public:
    explicit VintorObject(ModelFlavor flavor = ModelFlavor::relay);
    ~VintorObject();
    VintorObject(const VintorObject&) = delete;
    VintorObject& operator=(const VintorObject&) = delete;

    // The area through which changes are reported; none until Set_MainInterface.
    VintorArea* theMainInterface = nullptr;

    // Sets the area through which changes are reported (nullptr: none are reported).
    void Set_MainInterface(VintorArea* area);
    // Releases every value, reporting nothing.
    void Clear();
    // Changes one value by theType (1 set, 2 add, 3 remove, 4 set end) and reports the change,
    // also when the value did not change. Names are upper-cased and trimmed; values kept exactly.
    void SetValue(std::string_view theName, std::string_view theValue, int32_t theType,
                  std::string_view theRestOfValue);
    // Reads one value by theType (1 text, 2 "1"/"0" membership of theValue, 3 end after key
    // theValue); empty text when the value does not exist.
    std::string GetValue(std::string_view theName, int32_t theType,
                         std::string_view theValue) const;
    // The object's lines: "+ N" first when WithCreation, then "N.name = text" per value.
    std::string ToString(bool WithCreation) const;
    // Sets every value except "NAME" on theObject (set type 1), each reported as its change.
    void CopyValuesTo(VintorObject& theObject) const;

    // The object's name: its "NAME" value, empty text when it has none.
    const std::string& name() const;
    // The stored text of a value (name normalised here), nullptr when absent. Valid until the
    // object changes.
    const std::string* find_value(std::string_view theName) const;
    // The values in order ("NAME", "INVISIBLE", then as first set).
    const std::vector<http::OneHeader>& values() const { return values_; }
    ModelFlavor flavor() const { return flavor_; }
    // Appends ToString(WithCreation) to out.
    void append_lines(bool WithCreation, std::string& out) const;

  private:
    friend class VintorArea;

    // Position of the value with the normalised name, or npos.
    size_t find_position(std::string_view normalized) const;
    // Enters values_[position] into the index (built once the object holds many values).
    void index_value(size_t position);
    void build_value_index(size_t slots);

    std::vector<http::OneHeader> values_;
    // Beside the ordered values once an object holds many, so lookups stay O(1): an open
    // addressed table, at most half full, of (upper half of the name's hash, position + 1), 0
    // for a free slot. A lookup touches one slot and the value it names, which a change then
    // alters anyway; values are never taken out one by one, so slots are never freed.
    std::vector<uint64_t> value_slots_;
    ModelFlavor flavor_;
    VintorArea* owner_ = nullptr;  // the area holding this object in its list, for its name index
    size_t slot_ = 0;              // 0-based position in the owner's list
    diag::InstanceCount count_{"VintorObject"};
};

}  // namespace model
