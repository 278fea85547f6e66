/*
 * Builds the SNTP request, checks the answer and works out from four times how far the local clock
 * is off. The transmit timestamp of the request ties the two together: the caller keeps it and
 * hands it to the parser, which accepts only an answer that returns it.
 */
#include "router/sntp.hpp"

#include "base/endian.hpp"

namespace qv::router {

namespace {
constexpr std::int64_t kBillion = 1'000'000'000;
std::uint64_t be64(const std::uint8_t* p) { return std::uint64_t(load_be32(p)) << 32 | load_be32(p + 4); }
}  // namespace

std::uint64_t ntp_timestamp_from_wall(WallNanos t) {
    if (t < 0) return kNtpUnixOffset << 32;
    const std::uint64_t s = std::uint64_t(t / kBillion) + kNtpUnixOffset;
    const std::uint64_t ns = std::uint64_t(t % kBillion);
    // The nanoseconds stay below 2^30, so the shift fits in 64 bits. Half a second, 500000000,
    // becomes 0x80000000.
    const std::uint64_t frac = (ns << 32) / std::uint64_t(kBillion);
    // From 2036 on the seconds pass 32 bits and the shift drops the excess; the reader's era rule
    // puts it back.
    return (s << 32) | frac;
}

std::optional<WallNanos> ntp_timestamp_to_system_time(std::uint64_t ts) {
    std::uint64_t s = ts >> 32;
    const std::uint64_t frac = ts & 0xffffffffu;
    if ((ts >> 63) == 0) s += std::uint64_t(1) << 32;
    // Still possible with the top bit set, for the stretch from 1968 to 1970.
    if (s < kNtpUnixOffset) return std::nullopt;
    return WallNanos((s - kNtpUnixOffset) * std::uint64_t(kBillion) +
                     ((frac * std::uint64_t(kBillion)) >> 32));
}

std::vector<std::uint8_t> sntp_request(std::uint64_t transmit) {
    std::vector<std::uint8_t> out(kSntpPacket, 0);
    // Leap indicator 0, version 4, mode 3 (client), packed as the parser below unpacks them.
    out[0] = 0x23;
    store_be32(out.data() + 40, std::uint32_t(transmit >> 32));
    store_be32(out.data() + 44, std::uint32_t(transmit));
    return out;
}

std::optional<SntpAnswer> sntp_parse_reply(std::span<const std::uint8_t> b, std::uint64_t sent,
                                           WallNanos received) {
    if (b.size() < kSntpPacket) return std::nullopt;
    const unsigned li = b[0] >> 6, version = (b[0] >> 3) & 7, mode = b[0] & 7;
    if (li == 3 || mode != 4 || (version != 3 && version != 4)) return std::nullopt;
    // Stratum 0 marks a message without usable time, and 16 an unsynchronised server.
    if (b[1] < 1 || b[1] > 15) return std::nullopt;
    if (be64(b.data() + 24) != sent) return std::nullopt;
    // A timestamp of zero is NTP's "unknown"; read by the era rule it would be 2036 and step the
    // clock years ahead.
    const std::uint64_t raw2 = be64(b.data() + 32), raw3 = be64(b.data() + 40);
    if (raw2 == 0 || raw3 == 0) return std::nullopt;
    const auto t1 = ntp_timestamp_to_system_time(sent);
    const auto t2 = ntp_timestamp_to_system_time(raw2);
    const auto t3 = ntp_timestamp_to_system_time(raw3);
    if (!t1 || !t2 || !t3 || received < 0) return std::nullopt;
    // A server whose clock reads before the floor cannot tell the time.
    const WallNanos floor = kClockFloorSeconds * kBillion;
    if (*t3 < floor || *t2 < floor) return std::nullopt;
    const __int128 T1 = *t1, T2 = *t2, T3 = *t3, T4 = received;
    SntpAnswer a;
    // With T1=100, T2=160, T3=161 and T4=103 the offset is (60+58)/2 = 59, so the local clock is
    // behind, and the delay is 3-1 = 2. The sum may not fit 64 bits, hence the wider type.
    a.offset_ns = ((T2 - T1) + (T3 - T4)) / 2;
    __int128 delay = (T4 - T1) - (T3 - T2);
    // A local clock set back between sending and receiving can make this negative.
    if (delay < 0) delay = 0;
    if (delay > __int128(std::chrono::nanoseconds::max().count()))
        delay = std::chrono::nanoseconds::max().count();
    a.delay = std::chrono::nanoseconds(std::int64_t(delay));
    return a;
}

bool clock_is_set(WallNanos now) { return now >= kClockFloorSeconds * kBillion; }

std::vector<std::string> sntp_time_servers(const Lease& lease, const std::string& public_host) {
    std::vector<std::string> out;
    // The lease's own servers come first, in their order, before the public host.
    for (const auto& a : lease.ntp) out.push_back(a.to_string());
    out.push_back(public_host);
    return out;
}

}  // namespace qv::router
