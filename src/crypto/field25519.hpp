#pragma once
// Internal to the crypto layer: arithmetic modulo p = 2^255 - 19 in five 51-bit limbs, enough to
// decode Ed25519 points. Not constant time: it only ever sees public keys.

#include <array>
#include <cstdint>

namespace qv::crypto::field25519 {

struct Fe {
    std::uint64_t v[5];
};

// The low 255 bits of `b`, little-endian (not reduced: callers check canonical form first).
Fe from_bytes(const std::array<std::uint8_t, 32>& b);
// The canonical encoding (fully reduced).
std::array<std::uint8_t, 32> to_bytes(const Fe& a);

Fe one();
Fe add(const Fe& a, const Fe& b);
Fe sub(const Fe& a, const Fe& b);
Fe mul(const Fe& a, const Fe& b);
Fe sq(const Fe& a);
// a^e, the exponent little-endian.
Fe pow(const Fe& a, const std::array<std::uint8_t, 32>& e);
Fe invert(const Fe& a);
bool is_zero(const Fe& a);
// Euler's criterion: a^((p-1)/2) == 1.
bool is_square(const Fe& a);
// The Edwards curve constant d = -121665 / 121666.
const Fe& curve_d();

}  // namespace qv::crypto::field25519
