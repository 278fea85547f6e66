#include "base/varint.hpp"

namespace qv {

void write_varint(Bytes& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

std::expected<std::uint64_t, VarintError> read_varint(ByteView& in, VarintWidth width) {
    // The longest form of each width and the largest value its last byte may carry.
    std::size_t max_len;
    std::uint8_t last_max;
    switch (width) {
    case VarintWidth::w16:
        max_len = 3;
        last_max = 0x03;
        break;
    case VarintWidth::w32:
        max_len = 5;
        last_max = 0x0f;
        break;
    default:
        max_len = 10;
        last_max = 0x01;
        break;
    }
    std::uint64_t value = 0;
    for (std::size_t n = 0;; ++n) {
        if (n == in.size()) return std::unexpected(VarintError::end);
        std::uint8_t b = in[n];
        // A continuation byte that ends the input is an end-of-input error in every width,
        // even where the byte is also too long for the width.
        if ((b & 0x80) && n + 1 == in.size()) return std::unexpected(VarintError::end);
        if (n + 1 == max_len && b > last_max) return std::unexpected(VarintError::overflow);
        value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * n);
        if (!(b & 0x80)) {
            in = in.subspan(n + 1);
            return value;
        }
    }
}

}  // namespace qv
