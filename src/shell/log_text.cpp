#include "shell/log_text.h"

#include "base/text.h"

namespace shell {

void AddText(std::string& box, std::string_view text) {
    const size_t line_end = base::kNewLine.size();
    std::string cut;
    for (;;) {
        if (box.size() + text.size() + line_end <= kLogBoxLimit) {
            box.append(text).append(base::kNewLine);
            return;
        }
        // Drop the oldest lines, as many as needed, in one erase.
        const size_t excess = box.size() + text.size() + line_end - kLogBoxLimit;
        size_t drop = 0;
        while (drop < excess) {
            size_t pos = box.find(base::kNewLine, drop);
            if (pos == std::string::npos) break;
            drop = pos + line_end;
        }
        if (drop >= excess) {
            box.erase(0, drop);
            continue;
        }
        // Not enough whole lines to drop: the box starts over, and a text that cannot fit even
        // alone keeps only its beginning.
        box.clear();
        if (text.size() + line_end > kLogBoxLimit) {
            cut.assign(text.substr(0, kLongLineKeep)).append("...");
            text = cut;
        }
    }
}

}  // namespace shell
