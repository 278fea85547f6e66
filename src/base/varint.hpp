#pragma once
// LEB128 unsigned varints: 7 bits a byte, least significant group first, bit 7 set on every
// byte but the last. Writers use the fewest bytes; the reader also accepts over-long forms
// (callers that need one spelling re-encode and compare).

#include <cstdint>
#include <expected>

#include "base/bytes.hpp"

namespace qv {

enum class VarintError {
    end,       // the input ended inside the varint
    overflow,  // longer than the width allows, or bits beyond the width in the last byte
};

// Widths and their longest forms: 64 bits: 10 bytes, last byte 0 or 1; 32 bits: 5 bytes, last
// byte at most 0x0F; 16 bits: 3 bytes, last byte at most 3.
enum class VarintWidth : std::uint8_t { w16 = 16, w32 = 32, w64 = 64 };

void write_varint(Bytes& out, std::uint64_t value);
// Reads one varint from the front of `in` and advances `in` past it (only on success).
std::expected<std::uint64_t, VarintError> read_varint(ByteView& in, VarintWidth width = VarintWidth::w64);

}  // namespace qv
