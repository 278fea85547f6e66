#pragma once
// Ed25519 keys and signatures on libsodium.

#include <array>
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"

namespace qv::crypto {

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;
using Seed = std::array<std::uint8_t, 32>;

// A secret key (libsodium's 64-byte form: seed then public key). Wiped when destroyed.
class SecretKey {
public:
    static SecretKey generate();
    static SecretKey from_seed(const Seed& seed);
    SecretKey(const SecretKey&);
    SecretKey& operator=(const SecretKey&);
    ~SecretKey();

    PublicKey public_key() const;
    Seed seed() const;
    Signature sign(ByteView message) const;

private:
    SecretKey() = default;
    std::array<std::uint8_t, 64> sk_{};
};

// Strict verification: canonical S, R and the key decode and are not of small order, no
// cofactor (libsodium's crypto_sign_verify_detached).
bool verify(const PublicKey& key, ByteView message, const Signature& signature);

// True when the 32 bytes decode as a curve point under RFC 8032 (canonical y, x recoverable,
// no negative zero). Small-order and mixed-order points decode; record key fields use this.
bool is_point(const PublicKey& key);

// True only for a canonical point of the prime-order subgroup, not the identity (libsodium's
// crypto_core_ed25519_is_valid_point). Peers' identity keys must pass this, so one secret
// cannot claim several ids by adding a torsion point.
bool is_prime_order_point(const PublicKey& key);

}  // namespace qv::crypto
