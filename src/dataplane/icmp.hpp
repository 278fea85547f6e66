#pragma once
// ICMP and ICMPv6 errors for packets that the overlay cannot deliver, written back into the
// overlay interface the way a router would answer: "host unreachable" and "too big". The
// builder refuses where ICMP forbids an answer (errors about errors, later fragments,
// broadcast, multicast and unspecified ends), and the limiter allows a burst of 20 errors,
// then one per 50 ms.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "dataplane/reassembly.hpp"
#include "proto/buffer.hpp"

namespace qv::dataplane {

struct IcmpError {
    enum class Kind : std::uint8_t { host_unreachable, too_big };
    Kind kind = Kind::host_unreachable;
    std::uint16_t mtu = 0;  // too_big only: the largest packet that fits

    static IcmpError host_unreachable() { return {}; }
    static IcmpError too_big(std::uint16_t mtu) { return {Kind::too_big, mtu}; }
    // "HostUnreachable", "TooBig { mtu: 1150 }"
    std::string debug_text() const;
    friend bool operator==(const IcmpError&, const IcmpError&) = default;
};

// RFC 1071 over `bytes`, to be stored big-endian.
std::uint16_t internet_checksum(ByteView bytes);

// The reply to `packet` (from its IP header on), in one buffer of exactly its size; none when
// no error may be sent for it. The reply quotes the start of the packet: up to 548 bytes for
// IPv4 (576 in all), up to 1232 for IPv6 (1280 in all).
std::optional<proto::PacketBuffer> icmp_error_reply(ByteView packet, IcmpError error);

inline constexpr std::uint32_t icmp_burst = 20;
inline constexpr std::chrono::milliseconds icmp_refill{50};

// The token bucket of an engine's ICMP errors. Thread-safe.
class IcmpLimiter {
public:
    explicit IcmpLimiter(MonoTime created) : last_refill_(created) {}
    // Takes one token, refilling first; false when none is left.
    bool take(MonoTime now);
    // Returns a token that was taken for an error the builder then declined.
    void give_back();
    std::uint32_t tokens() const;

private:
    mutable std::mutex mutex_;
    MonoTime last_refill_;               // guarded by mutex_
    std::uint32_t tokens_ = icmp_burst;  // guarded by mutex_
};

}  // namespace qv::dataplane
