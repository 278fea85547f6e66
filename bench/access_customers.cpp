// A router's access side with 50,000 customers: building the access engine's settings, swapping
// them into the running engine, one added customer from the network state to "customers
// changed", and the memory the peer table takes. Goals: ≤ 50 ms, ≤ 50 ms, ≤ 100 ms, ≤ 32 MiB.
//
//   bench_access_customers [customers]

#include <sys/resource.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/async/signal.hpp"
#include "build_info.hpp"
#include "control/addressing.hpp"
#include "daemon/gate/access_gate.hpp"
#include "daemon/gate/access_settings.hpp"

using namespace qv;
using namespace qv::daemon;

namespace {

// On Linux ru_maxrss is in KiB and is a high-water mark that never falls. The difference of two
// readings therefore shows only growth past the earlier peak, and memory that is freed and used
// again in between does not appear in it.
long peak_rss_kib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Stands in for the tunnel interface. A read suspends on never_, which nothing in this class sets,
// so the engine sees an idle device and not a closed one. A write succeeds at once and drops the
// packet.
class NullDevice final : public dataplane::PacketDevice {
public:
    std::uint16_t mtu() const override { return 1280; }
    asio::awaitable<Result<std::size_t>> read_packet(std::span<std::uint8_t>) override {
        co_await never_.wait();
        co_return std::unexpected(Error("closed"));
    }
    asio::awaitable<Status> write_packet(ByteView) override { co_return Status{}; }

private:
    async::Signal never_;
};

// Fails each dial at once with a DialFailure and reports no ports of its own, so no network
// traffic enters the figures.
class NoDialer final : public dataplane::Dialer {
public:
    asio::awaitable<std::expected<std::shared_ptr<dataplane::DataLink>, dataplane::DialFailure>> dial(
        const dataplane::Peer&, const Bytes&, const std::vector<Bytes>&,
        const std::optional<p2p::TransportSettings>&, std::chrono::milliseconds) override {
        co_return std::unexpected(dataplane::DialFailure{false, "no dials here"});
    }
    std::vector<std::uint16_t> own_ports() const override { return {}; }
};

// Writes i big-endian into the first four bytes, so different indexes give different ids, and ids
// sort in the order of i. For example, 258 (0x0102) gives 00 01 02 at bytes 1 to 3, with the fixed
// 0x77 at byte 31.
p2p::NodeId id_of(std::uint32_t i) {
    p2p::NodeId id{};
    for (int b = 0; b < 4; ++b) id[b] = static_cast<std::uint8_t>(i >> (24 - 8 * b));
    id[31] = 0x77;
    return id;
}

void add(control::Definition& d, std::uint32_t i) {
    const IpAddr a = IpAddr::v4(0x0a400000u + 2 + i);  // 10.64.0.2 on
    d.customers.by_id[id_of(i)] = a;
    d.customers.by_ipv4[a] = id_of(i);
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    bench::print_build_info();
    const std::uint32_t n = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 50000;
    control::Definition state;
    state.network.fill(0x42);
    state.customer_pool = IpPrefix::parse("10.64.0.0/10");
    control::Node router;
    // Far above the customer indexes in use, so the router's id does not collide with a
    // customer's.
    router.id = id_of(0xfffffff0u);
    router.name = "r1";
    router.routes = {*IpPrefix::parse("0.0.0.0/0")};
    state.nodes.push_back(router);
    // Stops one short of n: index n - 1 is held back for the measurement of a single added
    // customer.
    for (std::uint32_t i = 0; i < n - 1; ++i) add(state, i);

    const auto ipv4 = daemon::gate::access_ipv4_of_pool(*state.customer_pool);
    const IpAddr ipv6 = control::overlay_customer_v6_address(state.network);
    // The clock covers only the building of the settings. The pool's address and the IPv6 address
    // are worked out before it starts.
    auto t0 = std::chrono::steady_clock::now();
    auto settings = daemon::gate::overlay_prefix_of_network(state, router.id, ipv4, ipv6, {});
    const double build_ms = ms_since(t0);
    if (!settings) {
        std::fprintf(stderr, "settings: %s\n", settings.error().text().c_str());
        return 1;
    }

    asio::io_context io;
    daemon::gate::AccessHost host;
    // Hands back the requested name with a fresh NullDevice, so bring-up succeeds without creating
    // a kernel interface.
    host.create = [](const tun::InterfaceRequest& r)
        -> Result<std::pair<std::string, std::shared_ptr<dataplane::PacketDevice>>> {
        return std::pair{r.name, std::make_shared<NullDevice>()};
    };
    // Reports success without installing a route, so the timings leave out the kernel's routing
    // work.
    host.route_back = [](std::uint32_t, const IpPrefix&, std::uint32_t) { return Status{}; };
    host.dialer = std::make_shared<NoDialer>();
    daemon::gate::AccessSideSettings s;
    s.interface = "quorvanet0";
    s.decide = 1000;
    s.carry = 1001;
    // Read after the state and the first settings exist. Both stay alive, so their memory belongs
    // to the baseline and not to the growth that is printed.
    const long rss0 = peak_rss_kib();
    daemon::gate::AccessGate side(io.get_executor(), router.id, state.network, s, host,
                                  std::make_shared<EngineCell>(), nullptr);
    t0 = std::chrono::steady_clock::now();
    side.update(state);  // brings it up with n - 1 customers
    const double up_ms = ms_since(t0);
    // Read before the swap and the added customer, so the growth covers construction and bring-up
    // alone.
    const long rss1 = peak_rss_kib();
    // The pointer looks into the gate's own status, so it is used for the swap before the next
    // update and not after it.
    const auto* up = std::get_if<daemon::gate::AccessSideUp>(&side.status());
    if (!up) {
        std::fprintf(stderr, "the access side did not come up\n");
        return 1;
    }
    // The swap alone, of settings that change nothing.
    auto again = daemon::gate::overlay_prefix_of_network(state, router.id, ipv4, ipv6, {});
    // The second settings object is complete by now, so its building time stays out of the swap
    // figure.
    t0 = std::chrono::steady_clock::now();
    auto swapped = up->engine->swap_settings(std::move(*again));
    const double swap_ms = ms_since(t0);
    if (!swapped) return 1;
    // One customer more, from the network state to the record.
    add(state, n - 1);
    // Started after add, so the two map insertions are not counted, only what update does with the
    // changed state.
    t0 = std::chrono::steady_clock::now();
    side.update(state);
    const double added_ms = ms_since(t0);

    std::printf("customers: %u\n", n);
    std::printf("settings built: %.1f ms (goal <= 50)\n", build_ms);
    std::printf("bring-up with %u customers: %.1f ms\n", n - 1, up_ms);
    std::printf("swap (no change): %.1f ms (goal <= 50)\n", swap_ms);
    std::printf("one added customer, state to \"customers changed\": %.1f ms (goal <= 100)\n", added_ms);
    std::printf("peak RSS grew by the engine and its table: %.1f MiB (goal <= 32)\n", (rss1 - rss0) / 1024.0);
    side.stop();
    return 0;
}
