// The game server's reader of the relay's action stream, fed in deliveries the input chooses and
// with a small line bound the input chooses too, checked against a plain reader of the whole
// stream written here: the same actions, in the same order, the same overlong lines told in the
// same places, whatever the split; so no byte of a line past the bound ever starts a line of its
// own.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/number.h"
#include "base/text.h"
#include "gameserver/action_stream.h"
#include "split_input.h"

namespace {

using gameserver::ActionStream;
using gameserver::OverlongLine;
using gameserver::UserAction;

// Bounds the first byte chooses from: small enough that short inputs pass them.
constexpr size_t kMostFuzzedBound = 48;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "action stream: %s\n", what);
    std::abort();
}

struct Reading {
    std::vector<UserAction> actions;
    std::vector<OverlongLine> overlong;
    std::string pending;
    bool skipping = false;
};

std::string_view without_bar(std::string_view text) {
    if (!text.empty() && text.front() == '|') text.remove_prefix(1);
    return text;
}

// The user index a text (a trimmed line without its first "|") begins with: a number, "|".
std::optional<int32_t> index_of(std::string_view text, size_t* bar_out) {
    size_t bar = text.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    long long n = base::read_whole_number(text.substr(0, bar));
    if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    if (bar_out) *bar_out = bar;
    return static_cast<int32_t>(n);
}

void reference_line(std::string_view line, size_t bound, Reading& out) {
    if (line.size() > bound) {
        std::string_view start = line.substr(0, std::min(bound + 1, ActionStream::kKeptLineStart));
        out.overlong.push_back(
            {index_of(without_bar(base::ltrim_view(start)), nullptr), out.actions.size()});
        return;
    }
    std::string_view text = without_bar(base::trim_view(line));
    size_t bar = 0;
    std::optional<int32_t> index = index_of(text, &bar);
    if (!index) return;
    for (size_t next; (next = text.find('|', bar + 1)) != std::string_view::npos; bar = next)
        out.actions.push_back({*index, std::string(text.substr(bar + 1, next - bar - 1))});
}

// The whole stream at once: lines end at CR LF, LF or CR.
Reading reference(std::string_view stream, size_t bound) {
    Reading out;
    size_t start = 0;
    for (size_t i = 0; i < stream.size(); ++i) {
        if (stream[i] != base::kCR && stream[i] != base::kLF) continue;
        reference_line(stream.substr(start, i - start), bound, out);
        if (stream[i] == base::kCR && i + 1 < stream.size() && stream[i + 1] == base::kLF) ++i;
        start = i + 1;
    }
    std::string_view tail = stream.substr(start);
    if (tail.size() > bound) {
        reference_line(tail, bound, out);
        out.skipping = true;
    } else {
        out.pending = std::string(tail);
    }
    return out;
}

Reading read(const std::vector<std::string_view>& pieces, size_t bound) {
    Reading out;
    ActionStream stream(bound);
    for (std::string_view piece : pieces) {
        stream.feed(piece, out.actions, out.overlong);
        if (stream.pending().size() > bound) fault("more than the bound held");
        if (stream.skipping() && !stream.pending().empty()) fault("text held while skipping");
    }
    out.pending = stream.pending();
    out.skipping = stream.skipping();
    return out;
}

void expect_same(const Reading& got, const Reading& want, const char* how) {
    if (got.actions != want.actions) {
        std::fprintf(stderr, "%s: %zu actions, the plain reader %zu\n", how, got.actions.size(),
                     want.actions.size());
        fault("the actions differ from the plain reader's");
    }
    if (got.overlong != want.overlong) fault("the overlong lines differ from the plain reader's");
    if (got.pending != want.pending) fault("the partial line differs from the plain reader's");
    if (got.skipping != want.skipping) fault("skipping differs from the plain reader's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t bound = data[0] % (kMostFuzzedBound + 1);
    const fuzz::SplitInput input = fuzz::split_input(data + 1, size - 1);
    const Reading want = reference(input.stream, bound);
    expect_same(read({input.stream}, bound), want, "whole");
    expect_same(read(input.pieces, bound), want, "split");

    // With the real bound nothing here is long enough to be skipped.
    Reading unbounded = reference(input.stream, ActionStream::kMaxPendingLine);
    expect_same(read(input.pieces, ActionStream::kMaxPendingLine), unbounded, "real bound");
    return 0;
}
