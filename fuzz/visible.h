// A text with its control bytes (and backslash and bytes from 0x7F up) written as \xNN, for the
// messages of fuzz targets.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace fuzz {

inline std::string visible(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

}  // namespace fuzz
