#include "crypto/field25519.hpp"

namespace qv::crypto::field25519 {
namespace {

using u128 = unsigned __int128;
constexpr std::uint64_t mask51 = (std::uint64_t{1} << 51) - 1;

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
    q = (a.v[1] + q) >> 51;
    q = (a.v[2] + q) >> 51;
    q = (a.v[3] + q) >> 51;
    q = (a.v[4] + q) >> 51;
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
    static constexpr std::uint64_t four_p[5] = {0x1fffffffffffb4 * 2, 0x1ffffffffffffc * 2, 0x1ffffffffffffc * 2,
                                                0x1ffffffffffffc * 2, 0x1ffffffffffffc * 2};
    Fe r;
    for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + four_p[i] - b.v[i];
    return carry(r);
}

Fe mul(const Fe& a, const Fe& b) {
    const std::uint64_t* x = a.v;
    const std::uint64_t* y = b.v;
    std::uint64_t y19[5];
    for (int i = 0; i < 5; ++i) y19[i] = y[i] * 19;
    u128 t[5];
    t[0] = (u128)x[0] * y[0] + (u128)x[1] * y19[4] + (u128)x[2] * y19[3] + (u128)x[3] * y19[2] + (u128)x[4] * y19[1];
    t[1] = (u128)x[0] * y[1] + (u128)x[1] * y[0] + (u128)x[2] * y19[4] + (u128)x[3] * y19[3] + (u128)x[4] * y19[2];
    t[2] = (u128)x[0] * y[2] + (u128)x[1] * y[1] + (u128)x[2] * y[0] + (u128)x[3] * y19[4] + (u128)x[4] * y19[3];
    t[3] = (u128)x[0] * y[3] + (u128)x[1] * y[2] + (u128)x[2] * y[1] + (u128)x[3] * y[0] + (u128)x[4] * y19[4];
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

Fe sq(const Fe& a) { return mul(a, a); }

Fe pow(const Fe& a, const std::array<std::uint8_t, 32>& e) {
    Fe r = one();
    for (int bit = 255; bit >= 0; --bit) {
        r = sq(r);
        if ((e[bit / 8] >> (bit % 8)) & 1) r = mul(r, a);
    }
    return r;
}

namespace {
// p - 2 and (p - 1) / 2, little-endian.
constexpr std::array<std::uint8_t, 32> make_exp(std::uint8_t low, std::uint8_t high) {
    std::array<std::uint8_t, 32> e{};
    e[0] = low;
    for (int i = 1; i < 31; ++i) e[i] = 0xff;
    e[31] = high;
    return e;
}
constexpr auto p_minus_2 = make_exp(0xeb, 0x7f);
constexpr auto half_p_minus_1 = make_exp(0xf6, 0x3f);
}  // namespace

Fe invert(const Fe& a) { return pow(a, p_minus_2); }

bool is_zero(const Fe& a) {
    auto b = to_bytes(a);
    for (auto x : b)
        if (x) return false;
    return true;
}

bool is_square(const Fe& a) {
    auto b = to_bytes(pow(a, half_p_minus_1));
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
