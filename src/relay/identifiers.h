// The relay's secret identifiers for games and users: drawing them and comparing their digests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace relay {

// Every game and user identifier has this many characters from the 62 letters and digits.
inline constexpr size_t kIdentifierLength = 20;

// A new identifier from the system's secure random source, every character equally likely.
std::string CreateID();

// The SHA-256 digest of an identifier as 64 lower-case hexadecimal digits; only this is kept.
std::string identifier_digest(std::string_view identifier);

// Whether two digests are equal, in time that does not depend on where they differ.
bool digests_match(std::string_view a, std::string_view b);

}  // namespace relay
