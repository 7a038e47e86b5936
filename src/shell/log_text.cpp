#include "shell/log_text.h"

#include "base/escape.h"
#include "base/text.h"

namespace shell {

LogBoxChange AddText(std::string& box, std::string_view text) {
    const size_t line_end = base::kNewLine.size();
    LogBoxChange change;
    // The box shows control characters escaped, so that one text stays one line of the box.
    std::string escaped;
    if (base::needs_log_escape(text)) {
        escaped = base::escaped_for_log(text);
        text = escaped;
    }
    std::string cut;
    for (;;) {
        if (box.size() + text.size() + line_end <= kLogBoxLimit) {
            change.appended_at = box.size();
            box.append(text).append(base::kNewLine);
            return change;
        }
        // Drop the oldest lines, as many as needed, in one erase.
        const size_t excess = box.size() + text.size() + line_end - kLogBoxLimit;
        size_t drop = 0;
        size_t lines = 0;
        while (drop < excess) {
            size_t pos = box.find(base::kNewLine, drop);
            if (pos == std::string::npos) break;
            drop = pos + line_end;
            ++lines;
        }
        if (drop >= excess) {
            box.erase(0, drop);
            change.dropped_lines += lines;
            continue;
        }
        // Not enough whole lines to drop: the box starts over, and a text that cannot fit even
        // alone keeps only its beginning.
        box.clear();
        change.cleared = true;
        change.dropped_lines = 0;
        if (text.size() + line_end > kLogBoxLimit) {
            cut.assign(text.substr(0, kLongLineKeep)).append("...");
            text = cut;
        }
    }
}

}  // namespace shell
