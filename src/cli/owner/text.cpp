/*
 * Reads a node id typed by the user in one of two spellings, then checks that the bytes are a
 * usable key; every refusal goes through one lambda that quotes the argument with its control
 * characters escaped.
 */
#include "cli/owner/text.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/base32.hpp"
#include "base/hex.hpp"
#include "base/text.hpp"
#include "crypto/ed25519.hpp"

namespace qv::cli {

Result<control::NodeId> parse_node_id_arg(std::string_view text) {
    auto refuse = [&](std::string reason) {
        return std::unexpected(
            Error(std::move(reason)).context(fmt::format("bad node ID {}", escape_controls(text))));
    };
    control::NodeId id{};
    // The length keeps the spellings apart: 32 bytes take 52 base32 digits before padding, while
    // 64 digits would carry 40 bytes and be refused below.
    bool hex = text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
                   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
               });
    if (hex) {
        from_hex_into(text, id);
    } else {
        auto bytes = base32_decode(text);
        if (!bytes || bytes->size() != id.size())
            return refuse("a node ID is 64 lowercase hexadecimal digits, or the base32 form of its 32 bytes");
        std::copy(bytes->begin(), bytes->end(), id.begin());
    }
    if (!crypto::is_point(id)) return refuse("it is not an Ed25519 public key");
    return id;
}

}  // namespace qv::cli
