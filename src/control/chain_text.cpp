#include "control/chain_text.hpp"

#include "base/base32.hpp"

namespace qv::control {

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The code point of the well-formed UTF-8 sequence of `len` bytes at `p`, or none.
std::optional<char32_t> code_point(std::string_view s) {
    if (!is_valid_utf8(s)) return std::nullopt;
    auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
    switch (s.size()) {
        case 1: return b(0);
        case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        case 4: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
    return std::nullopt;
}

std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view t) {
    // Leading: decode forwards.
    while (!t.empty()) {
        std::size_t n = sequence_length(static_cast<unsigned char>(t[0]));
        if (n == 0 || n > t.size()) break;
        auto c = code_point(t.substr(0, n));
        if (!c || !is_white_space(*c)) break;
        t.remove_prefix(n);
    }
    // Trailing: find the start of the last sequence (at most 4 bytes back).
    while (!t.empty()) {
        std::size_t n = 1;
        while (n < 4 && n < t.size() && (static_cast<unsigned char>(t[t.size() - n]) & 0xC0) == 0x80) ++n;
        auto c = code_point(t.substr(t.size() - n));
        if (!c || !is_white_space(*c)) break;
        t.remove_suffix(n);
    }
    return t;
}

RecordResult<Bytes> base32_decode_relaxed(std::string_view text) {
    auto b = base32_decode(trim_unicode_space(text));
    if (!b) return std::unexpected(RecordError::encoding());
    return std::move(*b);
}

std::string chain_to_text(const std::vector<SignedBlock>& blocks) {
    std::string out;
    for (const auto& b : blocks) {
        out += base32_encode(b.record);
        out += '\n';
    }
    return out;
}

RecordResult<std::vector<SignedBlock>> blocks_from_text(std::string_view text) {
    std::vector<SignedBlock> out;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        // A carriage return before the line feed is white space and trims away with the rest.
        line = trim_unicode_space(line);
        if (line.empty() || line.front() == '#') continue;
        auto bytes = base32_decode_relaxed(line);
        if (!bytes) return std::unexpected(bytes.error());
        auto block = read_signed_block(*bytes);
        if (!block) return std::unexpected(block.error());
        out.push_back(std::move(*block));
    }
    return out;
}

}  // namespace qv::control
