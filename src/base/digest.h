// SHA-256 digests of identifiers and their comparison.
#pragma once

#include <string>
#include <string_view>

namespace base {

// SHA-256 of the bytes of text, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view text);

// Compares two texts in time that depends only on their lengths, not on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace base
