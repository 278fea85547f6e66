/*
 * Converts network ids to and from hexadecimal text.
 */
#include "control/network_id.hpp"

#include "base/hex.hpp"

namespace qv::control {

std::string network_id_to_text(const NetworkId& id) { return to_hex(id); }

std::string network_id_debug(const NetworkId& id) {
    return "NetworkId(" + to_hex(ByteView(id.data(), 5)) + "\u2026)";
}

std::expected<NetworkId, ParseNetworkIdError> network_id_parse(std::string_view text) {
    NetworkId id{};
    // The size test demands 64 digits for 32 bytes; on failure a partly filled `id` is dropped.
    if (text.size() != 2 * id.size() || !from_hex_into(text, id))
        return std::unexpected(ParseNetworkIdError{});
    return id;
}

}  // namespace qv::control
