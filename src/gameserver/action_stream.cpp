#include "gameserver/action_stream.h"

#include "base/number.h"
#include "base/text.h"

#include <limits>

namespace gameserver {

void ActionStream::feed(std::string_view piece, std::vector<UserAction>& out) {
    // CR LF becomes CR, then every LF becomes CR, so that all three line ends look alike. A CR LF
    // split between two pieces gives an empty line, which is skipped.
    buffer_.reserve(buffer_.size() + piece.size());
    for (size_t i = 0; i < piece.size(); ++i) {
        char c = piece[i];
        if (c == base::kCR && i + 1 < piece.size() && piece[i + 1] == base::kLF) {
            ++i;
        } else if (c == base::kLF) {
            c = base::kCR;
        }
        buffer_.push_back(c);
    }

    size_t start = 0;
    for (;;) {
        size_t cr = buffer_.find(base::kCR, start);
        if (cr == std::string::npos) break;
        parse_line(std::string_view(buffer_).substr(start, cr - start), out);
        start = cr + 1;
    }
    buffer_.erase(0, start);
    if (buffer_.size() > kMaxPendingLine) buffer_.clear();
}

void ActionStream::parse_line(std::string_view line, std::vector<UserAction>& out) {
    line = base::trim_view(line);
    if (line.empty()) return;
    if (line.front() == '|') line.remove_prefix(1);
    size_t bar = line.find('|');
    if (bar == std::string_view::npos) return;

    long long index = base::read_whole_number(line.substr(0, bar));
    if (index < std::numeric_limits<int32_t>::min() ||
        index > std::numeric_limits<int32_t>::max()) {
        return;
    }
    // Every text between two consecutive "|" is one action; text after the last one is not.
    for (;;) {
        size_t next = line.find('|', bar + 1);
        if (next == std::string_view::npos) break;
        out.push_back(
            {static_cast<int32_t>(index), std::string(line.substr(bar + 1, next - bar - 1))});
        bar = next;
    }
}

}  // namespace gameserver
