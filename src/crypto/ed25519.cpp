#include "crypto/ed25519.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <sodium.h>

#include "crypto/field25519.hpp"
#include "crypto/sodium_init.hpp"

namespace qv::crypto {

void ensure_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) std::abort();  // no safe way on without a random source
    });
}

SecretKey SecretKey::generate() {
    ensure_sodium();
    SecretKey k;
    PublicKey pk;
    crypto_sign_keypair(pk.data(), k.sk_.data());
    return k;
}

SecretKey SecretKey::from_seed(const Seed& seed) {
    ensure_sodium();
    SecretKey k;
    PublicKey pk;
    crypto_sign_seed_keypair(pk.data(), k.sk_.data(), seed.data());
    return k;
}

SecretKey::SecretKey(const SecretKey& other) : sk_(other.sk_) {}

SecretKey& SecretKey::operator=(const SecretKey& other) {
    sk_ = other.sk_;
    return *this;
}

SecretKey::~SecretKey() { sodium_memzero(sk_.data(), sk_.size()); }

PublicKey SecretKey::public_key() const {
    PublicKey pk;
    std::memcpy(pk.data(), sk_.data() + 32, 32);
    return pk;
}

Seed SecretKey::seed() const {
    Seed s;
    std::memcpy(s.data(), sk_.data(), 32);
    return s;
}

Signature SecretKey::sign(ByteView message) const {
    ensure_sodium();
    Signature sig;
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk_.data());
    return sig;
}

bool verify(const PublicKey& key, ByteView message, const Signature& signature) {
    ensure_sodium();
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

bool is_point(const PublicKey& key) {
    using namespace field25519;
    // y is the low 255 bits and must be below p = 2^255 - 19.
    bool top_ones = (key[31] & 0x7f) == 0x7f;
    for (int i = 1; i < 31 && top_ones; ++i) top_ones = key[i] == 0xff;
    if (top_ones && key[0] >= 0xed) return false;
    bool sign = key[31] >> 7;
    Fe y = from_bytes(key);
    Fe yy = sq(y);
    Fe u = sub(yy, one());                  // y^2 - 1
    Fe v = add(mul(curve_d(), yy), one());  // d y^2 + 1, never 0: d is not a square
    // x^2 = u / v has a root exactly when u v is a square (or zero).
    if (is_zero(u)) return !sign;  // x = 0: the sign bit must be clear
    return is_square(mul(u, v));
}

bool is_prime_order_point(const PublicKey& key) {
    ensure_sodium();
    return crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

}  // namespace qv::crypto
