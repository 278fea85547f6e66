/*
 * Checks Ed25519 signing, key derivation and the two point predicates against fixed vectors and
 * against libsodium, and the random helpers for range and variety. Encodings with a known verdict
 * go through a table, then a sweep of 2000 keys compares is_point with libsodium's own decoding.
 * The last key test separates the predicates: a point can decode and still lie outside the
 * prime-order subgroup. Tests that call libsodium directly run sodium_init first.
 */
#include "crypto/ed25519.hpp"

#include <sodium.h>

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "crypto/random.hpp"

namespace qv::crypto {
namespace {

PublicKey key(std::string_view hex) {
    // A key that fails to parse is reported with its hex but does not stop the caller, because
    // ASSERT cannot be used in a function that returns a value. The zeroed start keeps the result
    // initialised even then.
    PublicKey k{};
    EXPECT_TRUE(from_hex_into(hex, k)) << hex;
    return k;
}

Seed fixed_seed(std::uint8_t b) {
    Seed s;
    s.fill(b);
    return s;
}

TEST(Ed25519, SignAndVerify) {
    auto sk = SecretKey::from_seed(fixed_seed(7));
    auto pk = sk.public_key();
    EXPECT_EQ(sk.seed(), fixed_seed(7));
    auto msg = as_bytes("a block body");
    auto sig = sk.sign(msg);
    EXPECT_TRUE(verify(pk, msg, sig));
    EXPECT_FALSE(verify(pk, as_bytes("a block bodY"), sig));
    auto bad = sig;
    // Byte 10 lies in the first half of the 64-byte signature, the encoded point R, so one flipped
    // bit there must make verification fail.
    bad[10] ^= 1;
    EXPECT_FALSE(verify(pk, msg, bad));
    EXPECT_FALSE(verify(SecretKey::generate().public_key(), msg, sig));
    SecretKey copy = sk;
    EXPECT_EQ(copy.sign(msg), sig);  // deterministic signatures
}

TEST(Ed25519, Rfc8032TestVector1) {
    Seed seed;
    ASSERT_TRUE(from_hex_into("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", seed));
    auto sk = SecretKey::from_seed(seed);
    EXPECT_EQ(to_hex(sk.public_key()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    EXPECT_EQ(
        to_hex(sk.sign({})),
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
}

// Order 8 and the other small-order points, and their non-canonical spellings.
constexpr const char* order8 = "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05";

TEST(Ed25519, IsPointTable) {
    const std::pair<const char*, bool> cases[] = {
        {"0100000000000000000000000000000000000000000000000000000000000000", true},  // identity
        {"0000000000000000000000000000000000000000000000000000000000000000", true},  // order 4
        {"0000000000000000000000000000000000000000000000000000000000000080", true},  // order 4, other x
        {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},  // order 2 (y = -1)
        {order8, true},
        {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", true},   // order 8
        {"0100000000000000000000000000000000000000000000000000000000000080", false},  // x = 0, sign 1
        {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},  // x = 0, sign 1
        {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = p
        {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = p + 1
        {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = 2^255 - 1
        {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
        {"0200000000000000000000000000000000000000000000000000000000000000", false},  // no x for y = 2
        {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true},   // an ordinary key
    };
    for (auto [hex, want] : cases) EXPECT_EQ(is_point(key(hex)), want) << hex;
}

// libsodium's point addition decodes its inputs without subgroup or small-order checks (and
// reduces y mod p), so for canonical y with the sign bit clear it tells whether a point decodes.
TEST(Ed25519, IsPointAgreesWithLibsodiumDecoding) {
    ASSERT_GE(sodium_init(), 0);
    int points = 0;
    for (std::uint32_t i = 0; i < 2000; ++i) {
        PublicKey k{};
        k[0] = static_cast<std::uint8_t>(i);
        k[1] = static_cast<std::uint8_t>(i >> 8);
        k[17] = static_cast<std::uint8_t>(i * 37);
        // The top byte stays between 0x00 and 0x7e. That leaves the sign bit clear and keeps y
        // below p, whose top byte is 0x7f, so libsodium's reduction of y never changes the answer.
        k[31] = static_cast<std::uint8_t>(i % 0x7f);
        std::uint8_t sum[32];
        // The key is added to itself because only the return code matters; the sum is not read.
        bool decodes = crypto_core_ed25519_add(sum, k.data(), k.data()) == 0;
        EXPECT_EQ(is_point(k), decodes) << to_hex(k);
        points += decodes;
        k[31] |= 0x80;  // the other x: decodes as well unless x = 0
        // The same expectation serves both signs because no step has x = 0. For instance y = 1
        // would need i = 1, but then k[17] is 37.
        EXPECT_EQ(is_point(k), decodes) << to_hex(k);
    }
    EXPECT_GT(points, 800);  // about half of all y have a point
    EXPECT_LT(points, 1200);
}

TEST(Ed25519, MixedOrderKeyIsAPointButNotOfPrimeOrder) {
    ASSERT_GE(sodium_init(), 0);
    auto pk = SecretKey::from_seed(fixed_seed(1)).public_key();
    EXPECT_TRUE(is_point(pk));
    EXPECT_TRUE(is_prime_order_point(pk));
    PublicKey mixed;
    auto t = key(order8);
    // Adding a point of order 8 to one of prime order gives a point that is on the curve but
    // outside the prime-order subgroup.
    ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), pk.data(), t.data()), 0);
    EXPECT_TRUE(is_point(mixed));
    EXPECT_FALSE(is_prime_order_point(mixed));
    EXPECT_TRUE(is_point(t));
    EXPECT_FALSE(is_prime_order_point(t));
    // The identity is refused too, although it decodes and is the subgroup's neutral element.
    EXPECT_FALSE(
        is_prime_order_point(key("0100000000000000000000000000000000000000000000000000000000000000")));
}

TEST(Random, BelowStaysInRange) {
    // Bound 1 leaves 0 as the only result, and 2^63 + 1 is a bound that fits only once into the
    // 64-bit range.
    for (std::uint64_t bound : {1ull, 2ull, 3ull, 1000ull, (1ull << 63) + 1})
        for (int i = 0; i < 200; ++i) EXPECT_LT(random_below(bound), bound);
    std::array<std::uint8_t, 32> a{}, b{};
    random_bytes(a);
    random_bytes(b);
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qv::crypto
