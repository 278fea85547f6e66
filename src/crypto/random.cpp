#include "crypto/random.hpp"

#include <sodium.h>

#include "crypto/sodium_init.hpp"

namespace qv::crypto {

void random_bytes(std::span<std::uint8_t> out) {
    ensure_sodium();
    randombytes_buf(out.data(), out.size());
}

std::uint64_t random_u64() {
    std::uint64_t v;
    random_bytes({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
    return v;
}

std::uint64_t random_below(std::uint64_t bound) {
    // Draws again while the value falls in the incomplete last copy of [0, bound).
    std::uint64_t limit = -bound % bound;  // 2^64 mod bound
    while (true) {
        std::uint64_t v = random_u64();
        if (v >= limit) return v % bound;
    }
}

bool equal_secret(std::string_view a, std::string_view b) {
    ensure_sodium();
    return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace qv::crypto
