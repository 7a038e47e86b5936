/*
 * Draws identifiers and whole numbers. Both ranged draws go through in_range and below and differ
 * only in their source: OpenSSL on each draw, or one shared Mersenne Twister seeded from OpenSSL
 * on first use. A failing secure source throws.
 */
#include "base/random.h"

#include <openssl/rand.h>

#include <random>
#include <stdexcept>

namespace base {
namespace {

uint64_t secure_u64() {
    uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
        throw std::runtime_error("secure random source failed");
    return v;
}

// Unbiased draw in [0, span) by rejection; span 0 stands for the full 2^64 range.
template <class Source>
uint64_t below(uint64_t span, Source&& next) {
    if (span == 0) return next();
    // A multiple of span: values from here up are redrawn, as they would favour small remainders.
    // For span 6 that is the top 4 values.
    const uint64_t limit = UINT64_MAX - UINT64_MAX % span;
    uint64_t v;
    do v = next();
    while (v >= limit);
    return v % span;
}

template <class Source>
long long in_range(long long lo, long long hi, Source&& next) {
    if (lo > hi) std::swap(lo, hi);
    // Unsigned, so the full 64-bit range wraps to 0 instead of overflowing; -2 to 3 gives 6.
    uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) + 1;
    return static_cast<long long>(static_cast<uint64_t>(lo) + below(span, next));
}

std::mt19937_64& game_generator() {
    static std::mt19937_64 gen{secure_u64()};
    return gen;
}

}  // namespace

std::string random_identifier(size_t length) {
    std::string out;
    out.reserve(length);
    unsigned char buf[64];
    // Starts as used up, so the first pass fills the buffer.
    size_t used = sizeof buf;
    while (out.size() < length) {
        if (used == sizeof buf) {
            if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("secure random source failed");
            used = 0;
        }
        unsigned char b = buf[used++];
        if (b < 248) out.push_back(kIdentifierAlphabet[b % 62]);  // 248 = 4 * 62: no bias
    }
    return out;
}

long long secure_random_number(long long lo, long long hi) { return in_range(lo, hi, secure_u64); }

long long random_number(long long lo, long long hi) {
    return in_range(lo, hi, [] { return game_generator()(); });
}

void seed_random_number(uint64_t seed) { game_generator().seed(seed); }

}  // namespace base
