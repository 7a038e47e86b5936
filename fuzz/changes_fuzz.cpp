// Change lists read by ParseChanges (whole, and incrementally in deliveries the input chooses) and
// applied to an area with Make_Change, as the relay applies a game server's POST /data. What the
// area reports must rebuild it: replayed as it came (a user's stream), compacted (a queue between
// flushes), and, for plain names, as the area's text (what a joining user gets first).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "model/area.h"
#include "model/change.h"
#include "split_input.h"
#include "visible.h"

namespace {

using namespace model;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "changes: %s\n", what);
    std::abort();
}

// Every field of a change, so that two readings can be compared.
std::string describe(const VintorArea_AChange& c) {
    return std::to_string(c.ObjectFunction) + "|" + c.ObjectName + "|" + c.ValueName + "|" +
           std::to_string(c.SetType) + "|" + c.theValue + "|" + c.theRestOfValue + "|" + c.line();
}

std::vector<std::string> describe_all(const ChangeQueue& q) {
    std::vector<std::string> out;
    for (const ChangePtr& c : q) out.push_back(describe(*c));
    return out;
}

using Snapshot = std::vector<std::map<std::string, std::string>>;

// Objects and their values, ignoring the order of both.
Snapshot snapshot(const VintorArea& area) {
    Snapshot out;
    for (size_t i = 0; i < area.object_count(); ++i) {
        std::map<std::string, std::string> values;
        for (const auto& v : area.object_at(i).values()) values[v.theName] = v.theValue;
        out.push_back(std::move(values));
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool names_unique(const VintorArea& area) {
    std::set<std::string> seen;
    for (size_t i = 0; i < area.object_count(); ++i)
        if (!seen.insert(area.object_at(i).name()).second) return false;
    return true;
}

// True when the area's text reads back as the same area: names a change line can carry (no
// blank, no ".", upper case), and values that are not empty and keep their last character through a
// trimmed line.
bool plain_text_form(const VintorArea& area) {
    for (size_t i = 0; i < area.object_count(); ++i) {
        const VintorObject& o = area.object_at(i);
        const std::string& n = o.name();
        if (n.empty() || n.find_first_of(" .\r") != std::string::npos) return false;
        // A "NAME" value keeps its letter case, but objects are looked up by the upper case.
        if (n != base::upper_trim(n)) return false;
        for (const auto& v : o.values()) {
            if (v.theName.find_first_of(" \r") != std::string::npos) return false;
            if (v.theValue.find('\r') != std::string::npos) return false;
            // An empty value's line ("O.V = ") trims to no change at all.
            if (v.theValue.empty() || v.theValue.back() == ' ') return false;
        }
    }
    return true;
}

using fuzz::visible;

void apply_all(VintorArea& area, const ChangeQueue& queue) {
    for (const ChangePtr& c : queue) area.Make_Change(*c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const ModelFlavor flavor = (data[0] & 1) ? ModelFlavor::game_server : ModelFlavor::relay;
    const size_t flush_every = (data[0] >> 1) & 0x07;  // 0: one flush at the end
    const fuzz::SplitInput input = fuzz::split_input(data + 1, size - 1);

    // Whole and incremental readings agree.
    const ChangeQueue whole = ParseChanges(input.stream);
    {
        ChangeQueue parts;
        std::string pending;
        for (std::string_view piece : input.pieces) {
            pending.append(piece);
            size_t used = parse_changes(pending, false, parts);
            if (used > pending.size()) fault("more bytes used than given");
            pending.erase(0, used);
        }
        parse_changes(pending, true, parts);
        if (describe_all(parts) != describe_all(whole)) fault("the split changed the changes read");
    }

    // Applied as the relay applies them.
    VintorArea source(flavor);
    ChangeQueue every;
    ChangeQueue queue;
    source.OnChange = [&](const ChangePtr& c) {
        if (!c) fault("an empty change was reported");
        every.push_back(c);
        append_compacted(queue, c);
    };
    VintorArea replayed(flavor);
    VintorArea compacted(flavor);
    bool unique = true;
    size_t since_flush = 0;
    for (const ChangePtr& c : whole) {
        source.Make_Change(*c);
        unique = unique && names_unique(source);
        if (flush_every != 0 && ++since_flush == flush_every) {
            since_flush = 0;
            apply_all(compacted, queue);
            queue.clear();
        }
    }
    apply_all(compacted, queue);
    apply_all(replayed, every);

    const std::string text = source.ToString();
    if (replayed.ToString() != text) fault("replaying the reported changes gave another area");
    // Objects of the same name are outside what compaction keeps.
    if (unique && snapshot(compacted) != snapshot(source))
        fault("the compacted changes gave other objects or values");

    if (unique && plain_text_form(source)) {
        VintorArea joined(flavor);
        apply_all(joined, ParseChanges(text));
        if (joined.ToString() != text) {
            std::fprintf(stderr, "area:  %s\nagain: %s\n", visible(text).c_str(),
                         visible(joined.ToString()).c_str());
            fault("the area's text did not rebuild the area");
        }
    }
    return 0;
}
