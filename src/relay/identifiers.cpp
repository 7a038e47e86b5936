/*
 * Draws random identifiers, hashes them for keeping and compares the hashes, leaving randomness,
 * hashing and timing to the base library.
 */
#include "relay/identifiers.h"

#include "base/digest.h"
#include "base/random.h"

namespace relay {

std::string CreateID() {
    return base::random_identifier(kIdentifierLength);
}

std::string identifier_digest(std::string_view identifier) {
    return base::sha256_hex(identifier);
}

bool digests_match(std::string_view a, std::string_view b) {
    return base::constant_time_equal(a, b);
}

}  // namespace relay
