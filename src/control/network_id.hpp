#pragma once
// Text forms of a network id (the owner's public key): 64 lower-case hexadecimal digits when
// written, either case when read; a short debug form for logs that must not show the whole id.

#include <expected>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "control/types.hpp"

namespace qv::control {

// A text that is not a network id. Carries nothing: the text says what a network id looks like.
struct ParseNetworkIdError {
    static constexpr std::string_view text = "a network id is 64 hexadecimal characters";
    std::string to_string() const { return std::string(text); }
    std::string debug() const { return "ParseNetworkIdError"; }
    Error to_error() const { return Error(to_string()); }
    friend bool operator==(const ParseNetworkIdError&, const ParseNetworkIdError&) = default;
};

// The 32 bytes, first byte first, two lower-case digits each.
std::string network_id_to_text(const NetworkId& id);
// "NetworkId(" + the first 5 bytes as 10 digits + "…)".
std::string network_id_debug(const NetworkId& id);
// Exactly 64 hexadecimal digits of either case; no trimming, no "0x".
std::expected<NetworkId, ParseNetworkIdError> network_id_parse(std::string_view text);

}  // namespace qv::control
