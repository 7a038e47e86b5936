// The relay journal's reader fed any bytes: it never fails on them, what it takes ends at a
// record boundary, and reading just those bytes again gives the same games, read whole.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "relay/journal_records.h"

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "journal: %s\n", what);
    std::abort();
}

std::string describe(const relay::journal::State& s) {
    std::string out = std::to_string(s.counter) + "\n";
    for (const auto& [index, owner] : s.index_owner)
        out += std::to_string(index) + ">" + std::to_string(owner) + "\n";
    for (const auto& g : s.games) {
        out += "game " + std::to_string(g.key) + " " + std::to_string(g.last_post_number) + "\n";
        out += g.area->ToString();
        for (int32_t c : g.channels) out += std::to_string(c) + ",";
        for (const auto& l : g.actions.lines) out += std::to_string(l.owner) + l.text + "\n";
        for (const auto& w : g.actions.written) out += std::to_string(w.number) + w.text + "\n";
        out += std::to_string(g.actions.next_number) + "\n";
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // Inputs that begin without the header get it, so that the records are reached.
    std::string input;
    if (bytes.substr(0, relay::journal::kMagic.size()) != relay::journal::kMagic)
        input = relay::journal::header();
    input += bytes;
    relay::journal::Outcome outcome;
    const relay::journal::State state = relay::journal::read(input, outcome);
    if (outcome.good_bytes > input.size()) fault("took more bytes than it was given");
    if (outcome.end != relay::journal::Outcome::End::whole &&
        outcome.end != relay::journal::Outcome::End::torn &&
        outcome.end != relay::journal::Outcome::End::damaged)
        return 0;
    if (outcome.end == relay::journal::Outcome::End::whole && outcome.good_bytes != input.size())
        fault("read whole, but not to the end");
    relay::journal::Outcome again;
    const relay::journal::State kept =
        relay::journal::read(std::string_view(input).substr(0, outcome.good_bytes), again);
    if (again.end != relay::journal::Outcome::End::whole) fault("what was taken does not read whole");
    if (again.records != outcome.records) fault("another count of records");
    if (describe(kept) != describe(state)) fault("what was taken reads as other games");
    return 0;
}
