// One modification of an area (object created, object removed, one value changed), its one-line
// text form, the reader of change lists and the compaction of change queues.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/diagnostics.h"

namespace model {

// ObjectFunction values.
inline constexpr int32_t kValueChange = 1;
inline constexpr int32_t kObjectCreated = 2;
inline constexpr int32_t kObjectRemoved = 3;

// SetType values of a value change.
inline constexpr int32_t kSet = 1;
inline constexpr int32_t kAdd = 2;
inline constexpr int32_t kRemove = 3;
inline constexpr int32_t kSetEnd = 4;

// Lists longer than this are not searched when an element is added, so an add to them never
// cancels out against a later removal in a queue: the search would make every add cost the
// list's length.
inline constexpr size_t kMostCheckedListBytes = 4096;

class VintorArea_AChange {
  public:
    int32_t ObjectFunction = kValueChange;
    std::string ObjectName;
    std::string ValueName;  // value changes only
    int32_t SetType = kSet;
    std::string theValue;        // the value or list element; the key for a set end
    std::string theRestOfValue;  // the text after the key for a set end; empty otherwise

    // Set by the area that raised a set end: the value it changed was stored as a closed list
    // ("|" ... "|"). Only then may a later set end of the same key make this one unnecessary.
    // For an add: the value was a closed list that did not hold the element (see
    // kMostCheckedListBytes), so removing that element again gives back the value as it was.
    bool value_was_list = false;

    VintorArea_AChange();
    VintorArea_AChange(const VintorArea_AChange& other);
    VintorArea_AChange(VintorArea_AChange&& other) noexcept;
    VintorArea_AChange& operator=(const VintorArea_AChange& other) = default;
    VintorArea_AChange& operator=(VintorArea_AChange&& other) noexcept;
    ~VintorArea_AChange();

    // True when this queued change may be dropped because theChange is queued after it. Queues
    // use append_compacted, which adds the checks that need the changes queued in between.
    bool CanDelete(const VintorArea_AChange& theChange) const;
    // The change's line, without line break; empty text for a change that has no line.
    std::string ToString() const;
    // Back to the initial values.
    void Init();
    // Reads a change from one line; false when the line is not a change (fields then partly set).
    bool InitByString(std::string_view theString);

    // The line of ToString, built on first use and kept: a queued change is immutable and its
    // line goes out to every queue it sits in. Init and InitByString drop the kept line.
    const std::string& line() const;
    // Appends the line (the kept one, or written straight into out without keeping it), for a
    // text that holds each change once.
    void append_line(std::string& out) const;

    // The value name a queue compares: empty for object changes.
    std::string_view compared_value_name() const;
    // True for a value change of the "NAME" value, which renames its object.
    bool renames_object() const;

    // What a queue compares, built on first use and kept like the line (so a change must not be
    // altered once queued): hashes of the object name and the compared value name as their upper
    // case would hash, and renames_object().
    struct CompareKeys {
        uint32_t object = 0;
        uint32_t value = 0;
        bool renames = false;
    };
    const CompareKeys& compare_keys() const;

  private:
    friend size_t parse_changes(std::string_view text, bool at_end,
                                std::vector<std::shared_ptr<const VintorArea_AChange>>& out);
    friend size_t read_changes(std::string_view text, bool at_end,
                               const std::function<void(const VintorArea_AChange&)>& on_change);
    bool read_trimmed(std::string_view s);
    // Appends the text of ToString to out.
    void write_line(std::string& out) const;

    mutable bool line_built_ = false;
    mutable bool keys_built_ = false;
    mutable CompareKeys keys_;
    mutable std::string line_;
};

// A change as areas raise it and queues hold it, shared by every queue it sits in.
using ChangePtr = std::shared_ptr<const VintorArea_AChange>;
// An ordered change queue; its owner applies or sends it front to back.
using ChangeQueue = std::vector<ChangePtr>;

// Reads a text of many lines (each ended by CR LF or a lone CR); lines that are not changes are
// dropped, text after the last line end is ignored.
ChangeQueue ParseChanges(std::string_view text);

// Incremental form: appends the changes of every complete line to out and returns how many bytes
// were used. With at_end false a CR that ends the text is left for the next call, which may
// begin with its LF.
size_t parse_changes(std::string_view text, bool at_end, ChangeQueue& out);

// The same reading without keeping the changes: on_change sees each one in turn (valid only
// during the call), so a text can be applied to an area without a change list in between.
size_t read_changes(std::string_view text, bool at_end,
                    const std::function<void(const VintorArea_AChange&)>& on_change);

// Queues change at the end of queue after dropping every queued change it makes unnecessary,
// keeping the order of the rest. For the changes an area raises (whose objects never share a
// name), applying the queue gives the same objects and values as applying every change ever
// appended to it.
void append_compacted(ChangeQueue& queue, ChangePtr change);

// The text of a change list: every change's line followed by CR LF, appended to out.
void append_change_lines(const ChangeQueue& queue, std::string& out);

}  // namespace model
