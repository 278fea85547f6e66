#pragma once
// Random numbers from the system's source (libsodium's randombytes).

#include <cstdint>
#include <span>

namespace qv::crypto {

void random_bytes(std::span<std::uint8_t> out);
std::uint64_t random_u64();
// Uniform in [0, bound), bound > 0, without modulo bias.
std::uint64_t random_below(std::uint64_t bound);

}  // namespace qv::crypto
