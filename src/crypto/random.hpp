#pragma once
// Random numbers from the system's source (libsodium's randombytes), and a comparison of
// secrets in constant time.

#include <cstdint>
#include <span>
#include <string_view>

namespace qv::crypto {

void random_bytes(std::span<std::uint8_t> out);
std::uint64_t random_u64();
// Uniform in [0, bound), bound > 0, without modulo bias.
std::uint64_t random_below(std::uint64_t bound);

// Equal texts, in a time that depends on their lengths only (sodium_memcmp).
bool equal_secret(std::string_view a, std::string_view b);

}  // namespace qv::crypto
