/*
 * Both directions pass their data through a small bit accumulator: new bits enter at the low end,
 * whole groups leave from the top, and `bits` counts those still waiting. The encoder pads its
 * leftover bits into a last digit, while the decoder insists that they are zero.
 */
#include "base/base32.hpp"

namespace qv {
namespace {

constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";

int base32_value(char c) {
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

}  // namespace

std::string base32_encode(ByteView bytes) {
    std::string out;
    out.reserve((bytes.size() * 8 + 4) / 5);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint8_t b : bytes) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out += alphabet[(acc >> bits) & 31];
        }
    }
    // A single byte leaves 3 bits, shifted left by 2 to fill the digit: 0xff gives "74".
    if (bits > 0) out += alphabet[(acc << (5 - bits)) & 31];
    return out;
}

std::optional<Bytes> base32_decode(std::string_view text) {
    // Lengths 1, 3 and 6 mod 8 cannot come from whole bytes: refusing them (and nonzero unused
    // bits) keeps one text per byte string.
    switch (text.size() % 8) {
    case 0:
    case 2:
    case 4:
    case 5:
    case 7: break;
    default: return std::nullopt;
    }
    Bytes out;
    out.reserve(text.size() * 5 / 8);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = base32_value(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 5) | static_cast<std::uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
        // Drops the bits already written, so the test after the loop sees only the unused tail.
        acc &= (1u << bits) - 1;
    }
    if (acc != 0) return std::nullopt;
    return out;
}

}  // namespace qv
