/*
 * Computes modulo p on five limbs, limb i weighing 2^(51 i). add, sub, mul and sq end in carry,
 * and the next operation counts on the headroom this leaves in each limb. A residue can still have
 * two limb forms, so tests of a value go through to_bytes.
 */
#include "crypto/field25519.hpp"

namespace qv::crypto::field25519 {
namespace {

using u128 = unsigned __int128;
constexpr std::uint64_t mask51 = (std::uint64_t{1} << 51) - 1;

// Overflow from limb 4 weighs 2^255, which is 19 modulo p, so it re-enters at limb 0 times 19.
// That can push limb 0 past 51 bits again, hence the second round.
Fe carry(Fe a) {
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 4; ++i) {
            a.v[i + 1] += a.v[i] >> 51;
            a.v[i] &= mask51;
        }
        a.v[0] += 19 * (a.v[4] >> 51);
        a.v[4] &= mask51;
    }
    return a;
}

Fe small(std::uint64_t x) { return Fe{{x, 0, 0, 0, 0}}; }

}  // namespace

Fe from_bytes(const std::array<std::uint8_t, 32>& b) {
    auto load64 = [&](int at) {
        std::uint64_t x = 0;
        for (int i = 7; i >= 0; --i) x = x << 8 | b[at + i];
        return x;
    };
    Fe a;
    // Each load starts at the byte holding the limb's first bit: limb 1 starts at bit 51, which is
    // bit 3 of byte 6. Limb 4 starts at bit 204, so its mask drops bit 255.
    a.v[0] = load64(0) & mask51;
    a.v[1] = (load64(6) >> 3) & mask51;
    a.v[2] = (load64(12) >> 6) & mask51;
    a.v[3] = (load64(19) >> 1) & mask51;
    a.v[4] = (load64(24) >> 12) & mask51;
    return a;
}

std::array<std::uint8_t, 32> to_bytes(const Fe& in) {
    Fe a = carry(in);
    // Now a < 2^255 + small; subtract p when a >= p.
    std::uint64_t q = (a.v[0] + 19) >> 51;
    // q follows the carry of a + 19 out of the top limb, so it ends as 1 exactly when a >= p: 1
    // for a = p, 0 for a = p - 1.
    q = (a.v[1] + q) >> 51;
    q = (a.v[2] + q) >> 51;
    q = (a.v[3] + q) >> 51;
    q = (a.v[4] + q) >> 51;
    // Adding 19 and then dropping bit 255 subtracts p.
    a.v[0] += 19 * q;
    for (int i = 0; i < 4; ++i) {
        a.v[i + 1] += a.v[i] >> 51;
        a.v[i] &= mask51;
    }
    a.v[4] &= mask51;
    std::array<std::uint8_t, 32> out{};
    u128 acc = 0;
    int bits = 0, at = 0;
    for (int i = 0; i < 5; ++i) {
        acc |= static_cast<u128>(a.v[i]) << bits;
        bits += 51;
        while (bits >= 8 && at < 32) {
            out[at++] = static_cast<std::uint8_t>(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
    // 255 bits fill 31 bytes and leave 7 bits for the last.
    if (at < 32) out[at] = static_cast<std::uint8_t>(acc);
    return out;
}

Fe one() { return small(1); }

Fe add(const Fe& a, const Fe& b) {
    Fe r;
    for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
    return carry(r);
}

Fe sub(const Fe& a, const Fe& b) {
    // Adds 4p first so that no limb goes below zero (inputs are carried, limbs < 2^52).
    static constexpr std::uint64_t four_p[5] = {0x1fffffffffffb4 * 2, 0x1ffffffffffffc * 2,
                                                0x1ffffffffffffc * 2, 0x1ffffffffffffc * 2,
                                                0x1ffffffffffffc * 2};
    Fe r;
    // The added constant is a multiple of p, so the residue is unchanged. It goes in before b is
    // taken away, as unsigned limbs would wrap.
    for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + four_p[i] - b.v[i];
    return carry(r);
}

Fe mul(const Fe& a, const Fe& b) {
    const std::uint64_t* x = a.v;
    const std::uint64_t* y = b.v;
    std::uint64_t y19[5];
    // Limb products weighing 2^255 or more fold back with factor 19: x[1] * y[4] weighs 2^(51 +
    // 204), so it joins t[0] times 19.
    for (int i = 0; i < 5; ++i) y19[i] = y[i] * 19;
    u128 t[5];
    t[0] = (u128)x[0] * y[0] + (u128)x[1] * y19[4] + (u128)x[2] * y19[3] + (u128)x[3] * y19[2] +
           (u128)x[4] * y19[1];
    t[1] = (u128)x[0] * y[1] + (u128)x[1] * y[0] + (u128)x[2] * y19[4] + (u128)x[3] * y19[3] +
           (u128)x[4] * y19[2];
    t[2] =
        (u128)x[0] * y[2] + (u128)x[1] * y[1] + (u128)x[2] * y[0] + (u128)x[3] * y19[4] + (u128)x[4] * y19[3];
    t[3] =
        (u128)x[0] * y[3] + (u128)x[1] * y[2] + (u128)x[2] * y[1] + (u128)x[3] * y[0] + (u128)x[4] * y19[4];
    t[4] = (u128)x[0] * y[4] + (u128)x[1] * y[3] + (u128)x[2] * y[2] + (u128)x[3] * y[1] + (u128)x[4] * y[0];
    Fe r;
    u128 c = 0;
    for (int i = 0; i < 5; ++i) {
        t[i] += c;
        r.v[i] = static_cast<std::uint64_t>(t[i]) & mask51;
        c = t[i] >> 51;
    }
    r.v[0] += static_cast<std::uint64_t>(c) * 19;
    return carry(r);
}

Fe sq(const Fe& a) {
    const std::uint64_t* x = a.v;
    // Mirrored products are computed once and doubled: x[1] * x[4] occurs twice in t[0], giving d1
    // * x4_19.
    std::uint64_t d0 = 2 * x[0], d1 = 2 * x[1], d3_19 = 2 * 19 * x[3], x4_19 = 19 * x[4], d4_19 = 2 * x4_19;
    u128 t[5];
    t[0] = (u128)x[0] * x[0] + (u128)d1 * x4_19 + (u128)x[2] * d3_19;
    t[1] = (u128)d0 * x[1] + (u128)x[2] * d4_19 + (u128)x[3] * (19 * x[3]);
    t[2] = (u128)d0 * x[2] + (u128)x[1] * x[1] + (u128)x[3] * d4_19;
    t[3] = (u128)d0 * x[3] + (u128)d1 * x[2] + (u128)x[4] * x4_19;
    t[4] = (u128)d0 * x[4] + (u128)d1 * x[3] + (u128)x[2] * x[2];
    Fe r;
    u128 c = 0;
    for (int i = 0; i < 5; ++i) {
        t[i] += c;
        r.v[i] = static_cast<std::uint64_t>(t[i]) & mask51;
        c = t[i] >> 51;
    }
    r.v[0] += static_cast<std::uint64_t>(c) * 19;
    return carry(r);
}

Fe pow(const Fe& a, const std::array<std::uint8_t, 32>& e) {
    Fe r = one();
    for (int bit = 255; bit >= 0; --bit) {
        r = sq(r);
        if ((e[bit / 8] >> (bit % 8)) & 1) r = mul(r, a);
    }
    return r;
}

namespace {
// p - 2, little-endian.
constexpr std::array<std::uint8_t, 32> make_exp(std::uint8_t low, std::uint8_t high) {
    std::array<std::uint8_t, 32> e{};
    e[0] = low;
    for (int i = 1; i < 31; ++i) e[i] = 0xff;
    e[31] = high;
    return e;
}
// p - 2 is 2^255 - 21, so the low byte is 256 - 21 = 0xeb and bit 255 is clear.
constexpr auto p_minus_2 = make_exp(0xeb, 0x7f);
}  // namespace

// By Fermat, a^(p-2) inverts a nonzero a; zero yields zero.
Fe invert(const Fe& a) { return pow(a, p_minus_2); }

bool is_zero(const Fe& a) {
    auto b = to_bytes(a);
    for (auto x : b)
        if (x) return false;
    return true;
}

namespace {
Fe sq_times(Fe a, int n) {
    while (n-- > 0) a = sq(a);
    return a;
}
}  // namespace

// Zero gives 0, not 1, and so returns false; is_point handles u = 0 before calling.
bool is_square(const Fe& z) {
    // z^((p-1)/2) = z^(2^254 - 10) through the usual chain to z^(2^250 - 1): 254 squarings and
    // 13 multiplications instead of a multiplication per exponent bit.
    Fe z2 = sq(z);
    Fe z9 = mul(sq_times(z2, 2), z);
    Fe z11 = mul(z2, z9);
    Fe t5 = mul(sq(z11), z9);                  // 2^5 - 1
    Fe t10 = mul(sq_times(t5, 5), t5);         // 2^10 - 1
    Fe t20 = mul(sq_times(t10, 10), t10);      // 2^20 - 1
    Fe t40 = mul(sq_times(t20, 20), t20);      // 2^40 - 1
    Fe t50 = mul(sq_times(t40, 10), t10);      // 2^50 - 1
    Fe t100 = mul(sq_times(t50, 50), t50);     // 2^100 - 1
    Fe t200 = mul(sq_times(t100, 100), t100);  // 2^200 - 1
    Fe t250 = mul(sq_times(t200, 50), t50);    // 2^250 - 1
    Fe z6 = mul(z2, sq(z2));
    // Four squarings turn 2^250 - 1 into 2^254 - 16, and z6 adds the missing 6.
    auto b = to_bytes(mul(sq_times(t250, 4), z6));
    if (b[0] != 1) return false;
    for (int i = 1; i < 32; ++i)
        if (b[i]) return false;
    return true;
}

const Fe& curve_d() {
    static const Fe d = sub(small(0), mul(small(121665), invert(small(121666))));
    return d;
}

}  // namespace qv::crypto::field25519
