// How soon traffic resumes after a path's outage. Two engines, each over its own endpoint, in two
// network namespaces joined by a veth pair (root): node a's device makes a 100-byte packet for b
// every 10 ms, b's device sends each one back. An nft table in a's namespace drops every UDP
// packet in and out for the blackout and is then deleted; the figure is the time from its
// deletion to the first packet back at a. The transport is the daemon's (keep-alive 5 s, idle
// timeout 15 s), so a 60 s blackout ends the connection and the engine must dial again.
// Each blackout runs in two modes, side by side: "library" leaves probes and dial retransmissions
// to the QUIC library's doubling timers (stalled_probe_interval = dial_race_after = 0), as the
// endpoint did before it probed stalled paths itself; "endpoint" is the endpoint's default.
//
//   bench_path_outage [blackout seconds ...]     (default: 2 10 60; 3 runs each under 30 s, else 1)

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async/signal.hpp"
#include "base/log.hpp"
#include "build_info.hpp"
#include "dataplane/engine.hpp"
#include "dataplane/p2p_link.hpp"
#include "dataplane/peers.hpp"
#include "p2p/support/blackout.hpp"
#include "p2p/support/netns.hpp"

using namespace qv;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count();
}

// a: a packet for the peer every 10 ms; notes the echoes. b: sends back what it is given.
class EchoDevice : public dataplane::PacketDevice {
public:
    EchoDevice(asio::any_io_executor ex, bool source, IpAddr self, IpAddr peer)
        : timer_(ex), source_(source), self_(self), peer_(peer) {}
    std::uint16_t mtu() const override { return 1400; }

    asio::awaitable<Result<std::size_t>> read_packet(std::span<std::uint8_t> buf) override {
        if (source_) {
            const auto t = Steady::now();
            next_ = next_ < t ? t + 10ms : next_ + 10ms;
            timer_.expires_at(next_);
            co_await timer_.async_wait(asio::use_awaitable);
            co_return packet(buf, self_, peer_);
        }
        while (echo_ == 0) co_await ready_.wait();
        --echo_;
        co_return packet(buf, self_, peer_);
    }
    asio::awaitable<Status> write_packet(ByteView p) override {
        if (p.size() < 20 || p[9] != 17) co_return Status{};  // the engine's ICMP errors
        if (!source_) {
            ++echo_;
            ready_.notify_all();
            co_return Status{};
        }
        std::int64_t none = 0;
        if (now_ns() >= watch_from.load()) first_after.compare_exchange_strong(none, now_ns());
        ++echoes;
        co_return Status{};
    }

    std::atomic<std::int64_t> watch_from{INT64_MAX};
    std::atomic<std::int64_t> first_after{0};
    std::atomic<std::uint64_t> echoes{0};

private:
    static std::size_t packet(std::span<std::uint8_t> buf, const IpAddr& from, const IpAddr& to) {
        constexpr std::size_t len = 100;
        std::fill_n(buf.begin(), len, std::uint8_t{0x33});
        buf[0] = 0x45;
        buf[1] = 0;
        buf[2] = 0;
        buf[3] = len;
        buf[6] = 0x40;
        buf[7] = 0;
        buf[8] = 64;
        buf[9] = 17;
        auto f = from.v4_bytes(), t = to.v4_bytes();
        std::copy(f.begin(), f.end(), buf.begin() + 12);
        std::copy(t.begin(), t.end(), buf.begin() + 16);
        buf[20] = 0x0f;  // UDP from port 4000
        buf[21] = 0xa0;
        return len;
    }
    asio::steady_timer timer_;
    Steady::time_point next_{};
    bool source_;
    IpAddr self_, peer_;
    std::size_t echo_ = 0;
    async::Signal ready_;
};

crypto::SecretKey key(std::uint8_t n) {
    crypto::Seed s{};
    s.fill(n);
    return crypto::SecretKey::from_seed(s);
}

struct Lab {
    p2p::testing::NetnsPair ns;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::shared_ptr<p2p::Endpoint> endpoints[2];
    std::shared_ptr<dataplane::Engine> engines[2];
    std::shared_ptr<EchoDevice> devices[2];
    std::thread thread;

    explicit Lab(const p2p::TransportSettings& transport) {
        if (!ns.ok) {
            std::fprintf(stderr, "cannot make the namespaces (root needed): %s\n", ns.error.c_str());
            std::exit(1);
        }
        const Bytes label{'q', 'v', '/', 'b'};
        control::NetworkId network;
        network.fill(0x51);
        const IpAddr overlay[2] = {*IpAddr::parse("10.213.0.1"), *IpAddr::parse("10.213.0.2")};
        for (int i = 0; i < 2; ++i) {
            p2p::testing::NetnsPair::Inside inside(i == 0 ? ns.a : ns.b);
            p2p::EndpointConfig cfg{
                key(static_cast<std::uint8_t>(i + 1)), {}, 0, std::nullopt, {label}, {}, {}};
            cfg.transport = transport;
            cfg.bind.emplace_back(asio::ip::make_address(ns.addr4(i == 0 ? 'a' : 'b')), 0);
            auto ep = p2p::Endpoint::bind(io.get_executor(), std::move(cfg));
            if (!ep) {
                std::fprintf(stderr, "bind: %s\n", ep.error().joined().c_str());
                std::exit(1);
            }
            endpoints[i] = *ep;
        }
        for (int i = 0; i < 2; ++i) {
            dataplane::Peer p;
            p.name = i == 0 ? "b" : "a";
            p.id = endpoints[1 - i]->id();
            p.addresses = endpoints[1 - i]->bound_sockets();
            p.ipv4 = overlay[1 - i];
            p.ipv6 = *IpAddr::parse(i == 0 ? "fd00::2" : "fd00::1");
            dataplane::LocalNode local{endpoints[i]->id(), *IpAddr::parse(i == 0 ? "fd00::1" : "fd00::2"),
                                       *IpPrefix::parse(overlay[i].to_string() + "/16")};
            auto settings = dataplane::peer_table_build(network, local, {p});
            if (!settings) {
                std::fprintf(stderr, "peer table: %s\n", settings.error().text().c_str());
                std::exit(1);
            }
            devices[i] = std::make_shared<EchoDevice>(io.get_executor(), i == 0, overlay[i], overlay[1 - i]);
            dataplane::EngineOptions o;
            o.label = label;
            o.transport = transport;
            auto e = dataplane::Engine::create(io.get_executor(),
                                               std::make_shared<dataplane::EndpointDialer>(endpoints[i]),
                                               devices[i], std::move(*settings), o);
            if (!e) {
                std::fprintf(stderr, "engine: %s\n", e.error().joined().c_str());
                std::exit(1);
            }
            engines[i] = *e;
            asio::co_spawn(io, engines[i]->outbound_loop(), asio::detached);
            asio::co_spawn(io, dataplane::accept_into(endpoints[i], engines[i]), asio::detached);
        }
        thread = std::thread([this] { io.run(); });
    }
    ~Lab() {
        asio::post(io, [this] {
            for (auto& e : engines) e->stop();
            for (auto& e : endpoints) e->close("bench over");
        });
        std::this_thread::sleep_for(200ms);
        work.reset();
        io.stop();
        thread.join();
    }

    // Seconds from the end of a blackout to the first echo after it; negative: none within 40 s.
    double outage(std::chrono::seconds dark) {
        auto& a = *devices[0];
        // Traffic flows, steadily, before the path goes.
        const auto start = a.echoes.load();
        for (int i = 0; i < 3000 && a.echoes.load() < start + 100; ++i) std::this_thread::sleep_for(10ms);
        {
            p2p::testing::Blackout blackout(ns.a);
            if (!blackout.ok()) {
                std::fprintf(stderr, "nft failed in %s\n", ns.a.c_str());
                std::exit(1);
            }
            std::this_thread::sleep_for(dark);
            a.first_after = 0;
            a.watch_from = INT64_MAX;
        }
        const std::int64_t back = now_ns();
        a.watch_from = back;
        for (int i = 0; i < 40000 && a.first_after.load() == 0; ++i) std::this_thread::sleep_for(1ms);
        const std::int64_t first = a.first_after.load();
        return first == 0 ? -1.0 : static_cast<double>(first - back) / 1e9;
    }
};

}  // namespace

int main(int argc, char** argv) {
    bench::print_build_info();
    if (::geteuid() != 0) {
        std::fprintf(stderr, "needs root: it makes network namespaces\n");
        return 1;
    }
    std::vector<int> blackouts;
    for (int i = 1; i < argc; ++i) {
        char* end = nullptr;
        const long s = std::strtol(argv[i], &end, 10);
        if (end == argv[i] || *end != '\0' || s < 1 || s > 600) {
            std::fprintf(stderr, "a blackout is a whole number of seconds from 1 to 600, not \"%s\"\n",
                         argv[i]);
            return 2;
        }
        blackouts.push_back(static_cast<int>(s));
    }
    if (blackouts.empty()) blackouts = {2, 10, 60};
    log::init(*log::Filter::parse(std::getenv("QUORVANET_LOG") ? std::getenv("QUORVANET_LOG") : "warn"),
              false);

    p2p::TransportSettings endpoint_mode;
    endpoint_mode.keep_alive = 5s;  // the daemon's data-plane transport
    endpoint_mode.idle_timeout = 15s;
    p2p::TransportSettings library_mode = endpoint_mode;
    library_mode.stalled_probe_interval = 0ms;
    library_mode.dial_race_after = 0ms;
    const std::pair<const char*, p2p::TransportSettings> modes[] = {{"library", library_mode},
                                                                    {"endpoint", endpoint_mode}};

    std::map<std::pair<int, int>, std::vector<double>> figures;  // (mode, blackout) -> seconds
    for (int m = 0; m < 2; ++m) {
        Lab lab(modes[m].second);
        for (int dark : blackouts) {
            const int runs = dark < 30 ? 3 : 1;
            for (int r = 0; r < runs; ++r) {
                const double s = lab.outage(std::chrono::seconds(dark));
                figures[{m, dark}].push_back(s);
                std::fprintf(stderr, "%s, %d s blackout, run %d: %.3f s\n", modes[m].first, dark, r + 1, s);
            }
        }
    }
    std::printf("time from the end of a blackout to the first packet back (s; -1: none within 40 s)\n");
    std::printf("%-10s %-26s %-26s\n", "blackout", modes[0].first, modes[1].first);
    for (int dark : blackouts) {
        std::string cols[2];
        for (int m = 0; m < 2; ++m)
            for (double s : figures[{m, dark}]) cols[m] += fmt::format("{:.3f} ", s);
        std::printf("%-10s %-26s %-26s\n", fmt::format("{} s", dark).c_str(), cols[0].c_str(),
                    cols[1].c_str());
    }
    return 0;
}
