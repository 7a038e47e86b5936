// How a fuzz input names its own deliveries: the first byte gives how many length bytes follow
// (its low three bits), the length bytes give the sizes of the deliveries in turn (used over and
// over, 0 being an empty delivery), and the rest is the byte stream. With no length bytes the
// stream arrives in one piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace fuzz {

struct SplitInput {
    std::string_view stream;               // the bytes as they go over the connection
    std::vector<std::string_view> pieces;  // the same bytes, delivery by delivery
};

inline SplitInput split_input(const uint8_t* data, size_t size) {
    SplitInput out;
    if (size == 0) return out;
    size_t count = data[0] & 0x07;
    if (count > size - 1) count = size - 1;
    const uint8_t* lengths = data + 1;
    out.stream =
        std::string_view(reinterpret_cast<const char*>(data) + 1 + count, size - 1 - count);
    if (count == 0) {
        out.pieces.push_back(out.stream);
        return out;
    }
    size_t pos = 0;
    // Empty deliveries are bounded so that a stream of zeros cannot make an endless list.
    size_t empties = 0;
    for (size_t i = 0; pos < out.stream.size(); i = (i + 1) % count) {
        size_t n = lengths[i];
        if (n == 0) {
            if (++empties > 64)
                n = 1;
            else {
                out.pieces.push_back(out.stream.substr(pos, 0));
                continue;
            }
        }
        out.pieces.push_back(out.stream.substr(pos, n));
        pos += out.pieces.back().size();
    }
    return out;
}

}  // namespace fuzz
