#include "gameserver/action_stream.h"

#include "base/number.h"
#include "base/text.h"

#include <charconv>
#include <limits>

namespace gameserver {

namespace {

constexpr std::string_view kLineEnds = "\r\n";

// The index of a trimmed line without its leading "|": the number before the first "|", whose
// position goes to `bar`.
std::optional<int32_t> read_index(std::string_view line, size_t& bar) {
    bar = line.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    long long index = base::read_whole_number(line.substr(0, bar));
    if (index < std::numeric_limits<int32_t>::min() ||
        index > std::numeric_limits<int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<int32_t>(index);
}

std::string_view without_leading_bar(std::string_view line) {
    if (!line.empty() && line.front() == '|') line.remove_prefix(1);
    return line;
}

}  // namespace

void ActionStream::feed(std::string_view piece, std::vector<UserAction>& out,
                        std::vector<OverlongLine>& overlong) {
    feed(piece, out, overlong, nullptr);
}

void ActionStream::feed(std::string_view piece, std::vector<UserAction>& out,
                        std::vector<OverlongLine>& overlong, std::vector<NumberedLine>& numbered) {
    feed(piece, out, overlong, &numbered);
}

void ActionStream::feed(std::string_view piece, std::vector<UserAction>& out,
                        std::vector<OverlongLine>& overlong, std::vector<NumberedLine>* numbered) {
    // CR LF, LF and CR each end a line. A CR LF split between two pieces gives an extra empty
    // line, which is skipped.
    size_t at = 0;
    while (at < piece.size()) {
        const size_t end = piece.find_first_of(kLineEnds, at);
        const std::string_view part =
            piece.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (skipping_) {
            // The rest of an overlong line: not one byte of it may start a line of its own.
        } else if (buffer_.size() + part.size() > max_line_) {
            // Only as much as every split of the stream shows when the bound is passed, so that
            // the index told does not depend on how the line came in.
            const size_t kept = max_line_ < kKeptLineStart ? max_line_ + 1 : kKeptLineStart;
            std::string start = buffer_.substr(0, kept);
            start.append(part.substr(0, kept - start.size()));
            overlong.push_back({line_user_index(start), out.size()});
            std::string().swap(buffer_);
            skipping_ = true;
        } else if (end == std::string_view::npos) {
            buffer_.append(part);
        } else if (buffer_.empty()) {
            take_line(part, out, numbered);
        } else {
            buffer_.append(part);
            take_line(buffer_, out, numbered);
            buffer_.clear();
        }
        if (end == std::string_view::npos) break;
        skipping_ = false;
        at = end + 1;
        if (piece[end] == base::kCR && at < piece.size() && piece[at] == base::kLF) ++at;
    }
}

void ActionStream::take_line(std::string_view line, std::vector<UserAction>& out,
                             std::vector<NumberedLine>* numbered) {
    std::string_view text = line;
    const std::optional<uint64_t> number = numbered ? split_line_number(line, text) : std::nullopt;
    const size_t begin = out.size();
    parse_line(text, out);
    if (number) numbered->push_back({*number, begin, out.size()});
}

std::optional<uint64_t> ActionStream::split_line_number(std::string_view line,
                                                        std::string_view& text) {
    const std::string_view trimmed = base::rtrim_view(line);
    const size_t mark = trimmed.rfind(kLineNumberMark);
    if (mark == std::string_view::npos || mark + 1 == trimmed.size()) return std::nullopt;
    const std::string_view digits = trimmed.substr(mark + 1);
    uint64_t number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    text = line.substr(0, mark);
    return number;
}

void ActionStream::clear() {
    buffer_.clear();
    skipping_ = false;
}

void ActionStream::parse_line(std::string_view line, std::vector<UserAction>& out) {
    line = without_leading_bar(base::trim_view(line));
    size_t bar = 0;
    const std::optional<int32_t> index = read_index(line, bar);
    if (!index) return;
    // Every text between two consecutive "|" is one action; text after the last one is not.
    for (;;) {
        size_t next = line.find('|', bar + 1);
        if (next == std::string_view::npos) break;
        out.push_back({*index, std::string(line.substr(bar + 1, next - bar - 1))});
        bar = next;
    }
}

std::optional<int32_t> ActionStream::line_user_index(std::string_view line) {
    size_t bar = 0;
    return read_index(without_leading_bar(base::ltrim_view(line)), bar);
}

std::string ActionStream::describe(const OverlongLine& line, size_t max_line) {
    std::string whose = line.user_index ? "of user " + base::write_int(*line.user_index)
                                        : "without a readable user index";
    return "an action line " + whose + " longer than " +
           base::write_int(static_cast<long long>(max_line)) + " bytes was skipped";
}

}  // namespace gameserver
