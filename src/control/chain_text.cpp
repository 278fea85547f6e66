/*
 * Converts between a list of signed blocks and text with one base32 record per line. Reading
 * decodes each line and passes it through read_signed_block; links between blocks are left to
 * chain_from_text.
 */
#include "control/chain_text.hpp"

#include "base/base32.hpp"

namespace qv::control {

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
        // Without a line feed, nl is npos and substr takes the whole rest, so an unterminated last
        // line still counts.
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        // A carriage return before the line feed is white space and trims away with the rest.
        line = trim_unicode_space(line);
        // Text with only blank or comment lines yields an empty list, not an error.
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
