// Random numbers: secret identifiers from the system's secure source, and one well-seeded
// generator for game randomness.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// The 62 letters and digits identifiers are drawn from.
inline constexpr std::string_view kIdentifierAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A secret identifier of `length` characters, each drawn without bias from the alphabet using
// OpenSSL's RAND_bytes.
std::string random_identifier(size_t length = 20);

// A secret whole number in [lo, hi] (both included, any order), unbiased, from RAND_bytes.
long long secure_random_number(long long lo, long long hi);

// A whole number in [lo, hi] (both included, any order) from one generator seeded once per
// process from the secure source; equal bounds give that bound.
long long random_number(long long lo, long long hi);

// Starts the generator of random_number anew from `seed`, so that the draws that follow are the
// same on every run: for game tests, which must know the cards a script deals.
void seed_random_number(uint64_t seed);

}  // namespace base
