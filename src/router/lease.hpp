#pragma once
// One lease of the uplink as its DHCP server granted it, and the two watched values through
// which the uplink's tasks tell the rest of the node what they know: the current lease (none
// until one is taken, and again after a loss) and whether the clock has been set from time
// servers.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/async/watch.hpp"
#include "base/ip.hpp"
#include "router/dhcp_message.hpp"

namespace qv::router {

using Nanos = std::chrono::nanoseconds;

struct Lease {
    std::vector<IpAddr> dns;
    std::vector<IpAddr> ntp;
    Nanos lease_time{};
    Nanos renewal{};    // <= rebinding
    Nanos rebinding{};  // <= lease_time
    IpAddr address;
    IpAddr server;
    std::optional<IpAddr> router;
    std::uint8_t prefix = 24;

    // The same lease on the uplink: what changing it would change there.
    bool same_on_uplink(const Lease& o) const {
        return address == o.address && prefix == o.prefix && router == o.router;
    }
    std::uint64_t lease_s() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(lease_time).count());
    }
    friend bool operator==(const Lease&, const Lease&) = default;
};

inline constexpr std::chrono::seconds kDefaultLeaseTime{3600};
inline constexpr std::uint8_t kDefaultPrefix = 24;

// The prefix of a subnet mask given in host order: its leading ones when they are all its ones,
// else the default.
std::uint8_t prefix_of_mask(std::uint32_t mask);

// The lease an OFFER or ACK grants; none when it offers 0.0.0.0.
std::optional<Lease> dhcp_lease_from_options(const DhcpMessage& reply);

// The watched values. The uplink's client alone sets the lease, the clock task alone the clock;
// `closed` tells readers that the writer is gone (the client stopped), so they stop waiting.
struct LeaseState {
    std::optional<Lease> lease;
    bool closed = false;
    friend bool operator==(const LeaseState&, const LeaseState&) = default;
};
struct ClockState {
    bool set = false;
    bool closed = false;
    friend bool operator==(const ClockState&, const ClockState&) = default;
};
using LeaseChannel = async::Watch<LeaseState>;
using ClockChannel = async::Watch<ClockState>;

// The lease as soon as the channel holds one, at most `within`; none when the time passed or
// the channel closed.
asio::awaitable<std::optional<Lease>> wait_lease(LeaseChannel& ch, std::chrono::milliseconds within);
// Whether the clock channel reads set, waiting at most `within` for it.
asio::awaitable<bool> wait_clock(ClockChannel& ch, std::chrono::milliseconds within);

}  // namespace qv::router
