#pragma once
// SNTP (RFC 4330) as this router asks it: one 48-byte request, one answer checked against what
// was sent, and the offset of the local clock. SNTP carries no authentication: an answer is
// trusted as far as its path is, which on a house's uplink is the upstream's network.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "router/lease.hpp"

namespace qv::router {

inline constexpr std::uint64_t kNtpUnixOffset = 2208988800;
// 2026-01-01T00:00:00Z: the earliest time that counts as a set clock, and the earliest a
// server may report.
inline constexpr std::int64_t kClockFloorSeconds = 1767225600;
inline constexpr std::size_t kSntpPacket = 48;
inline constexpr std::uint16_t kSntpPort = 123;
// The public time service that ends every pass's list of servers.
inline constexpr const char* kPublicTimeHost = "pool.ntp.org";

struct SntpAnswer {
    __int128 offset_ns = 0;
    std::chrono::nanoseconds delay{};
};

// Wall-clock time as nanoseconds since the Unix epoch (negative before it).
using WallNanos = std::int64_t;

std::uint64_t ntp_timestamp_from_wall(WallNanos t);
// None before 1970; the top bit clear reads as the era from 2036 on.
std::optional<WallNanos> ntp_timestamp_to_system_time(std::uint64_t ts);

std::vector<std::uint8_t> sntp_request(std::uint64_t transmit);
std::optional<SntpAnswer> sntp_parse_reply(std::span<const std::uint8_t> bytes, std::uint64_t sent,
                                           WallNanos received);

bool clock_is_set(WallNanos now);
std::vector<std::string> sntp_time_servers(const Lease& lease, const std::string& public_host);

}  // namespace qv::router
