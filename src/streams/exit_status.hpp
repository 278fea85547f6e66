#pragma once
// The stream exit's one-byte answer to a connect request, and the SOCKS reply that the gate
// makes of it.

#include <cstdint>
#include <string_view>

namespace qv::streams {

enum class ExitStatus : std::uint8_t {
    Connected = 0,
    NotAllowed = 1,
    NoSuchName = 2,
    Unreachable = 3,
    Refused = 4,
    TimedOut = 5,
    BadRequest = 6,
};

std::string_view exit_status_name(ExitStatus s);

// SOCKS5 reply codes the gate sends.
namespace socks_reply {
inline constexpr std::uint8_t succeeded = 0x00;
inline constexpr std::uint8_t general_failure = 0x01;
inline constexpr std::uint8_t not_allowed = 0x02;
inline constexpr std::uint8_t network_unreachable = 0x03;
inline constexpr std::uint8_t host_unreachable = 0x04;
inline constexpr std::uint8_t refused = 0x05;
inline constexpr std::uint8_t ttl_expired = 0x06;
inline constexpr std::uint8_t command_not_supported = 0x07;
inline constexpr std::uint8_t address_type_not_supported = 0x08;
}  // namespace socks_reply

// The reply for a status byte as it came from the exit; a byte that names no status is a
// general failure.
std::uint8_t socks_reply_for_status(std::uint8_t status);

}  // namespace qv::streams
