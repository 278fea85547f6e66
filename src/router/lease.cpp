/*
 * Turns a DHCP reply into a lease with its times put in order, and lets coroutines wait for a
 * lease or a set clock. Both waits look at the channel's present value first, then race its next
 * change against a timer until the value is there, the channel is closed or the time is up.
 */
#include "router/lease.hpp"

#include <bit>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qv::router {

std::uint8_t prefix_of_mask(std::uint32_t mask) {
    const int leading = std::countl_one(mask);
    if (leading != std::popcount(mask)) return kDefaultPrefix;
    return std::uint8_t(leading);
}

std::optional<Lease> dhcp_lease_from_options(const DhcpMessage& reply) {
    if (reply.yiaddr == IpAddr()) return std::nullopt;
    Lease l;
    l.dns = reply.addresses(option::kDns);
    l.ntp = reply.addresses(option::kNtp);
    const auto lease = reply.u32(option::kLeaseTime);
    l.lease_time = lease ? Nanos(std::chrono::seconds(*lease)) : Nanos(kDefaultLeaseTime);
    // Without the servers' own times, the usual 1/2 and 7/8 of the lease, to the nanosecond.
    if (auto t2 = reply.u32(option::kRebindingTime)) l.rebinding = std::chrono::seconds(*t2);
    else l.rebinding = l.lease_time / 8 * 7;
    // Rebinding is limited first because renewal is then limited by it; the other order could
    // leave renewal above rebinding. A lease of 3600 seconds without times of its own gets 3150
    // and 1800.
    if (l.rebinding > l.lease_time) l.rebinding = l.lease_time;
    if (auto t1 = reply.u32(option::kRenewalTime)) l.renewal = std::chrono::seconds(*t1);
    else l.renewal = l.lease_time / 2;
    if (l.renewal > l.rebinding) l.renewal = l.rebinding;
    l.address = reply.yiaddr;
    l.server = reply.address(option::kServerId).value_or(reply.siaddr);
    if (auto routers = reply.addresses(option::kRouter); !routers.empty()) l.router = routers.front();
    if (auto mask = reply.address(option::kSubnetMask)) l.prefix = prefix_of_mask(mask->v4_u32());
    else l.prefix = kDefaultPrefix;
    return l;
}

asio::awaitable<std::optional<Lease>> wait_lease(LeaseChannel& ch, std::chrono::milliseconds within) {
    using namespace asio::experimental::awaitable_operators;
    // One timer serves the whole loop, so `within` bounds the total wait, not the wait for each
    // change.
    asio::steady_timer timer(co_await asio::this_coro::executor, within);
    auto now = ch.get();
    while (!now.value.lease && !now.value.closed) {
        auto r = co_await (ch.changed(now.version) || timer.async_wait(asio::use_awaitable));
        if (r.index() == 1) co_return std::nullopt;
        now = std::get<0>(std::move(r));
    }
    co_return now.value.lease;
}

asio::awaitable<bool> wait_clock(ClockChannel& ch, std::chrono::milliseconds within) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, within);
    auto now = ch.get();
    while (!now.value.set && !now.value.closed) {
        auto r = co_await (ch.changed(now.version) || timer.async_wait(asio::use_awaitable));
        if (r.index() == 1) co_return false;
        now = std::get<0>(std::move(r));
    }
    // A channel closed after the clock was set still gives true.
    co_return now.value.set;
}

}  // namespace qv::router
