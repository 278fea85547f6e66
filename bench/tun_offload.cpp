// What the TUN device's offloads are worth: two namespaces joined only through two TUN devices
// and this program, which carries every packet from one device to the other on one thread,
// as the data plane's two ends would. iperf3 TCP from one namespace to the other, one stream
// and four, with: plain devices (a read and a write per packet); offload on reads only
// (super-packets cut here, a write per segment); offload on both (segments joined again for
// the write). Needs root; the namespaces are removed on exit.

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "build_info.hpp"
#include "p2p/support/netns.hpp"
#include "tun/device.hpp"
#include "tun/netlink.hpp"
#include "tun/offload.hpp"

using namespace qv;
using namespace qv::tun;

namespace {

std::string sh(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
    ::pclose(p);
    return out;
}

struct Sink : PacketSink {
    std::vector<Bytes> out;
    std::size_t used = 0;
    std::span<std::uint8_t> packet(std::size_t len) override {
        if (used == out.size()) out.emplace_back();
        out[used].resize(len);
        return out[used++];
    }
};

struct Counts {
    std::size_t reads = 0, packets = 0, writes = 0;
};

asio::awaitable<void> carry(TunDevice& from, TunDevice& to, bool join, Counts& c) {
    std::vector<std::uint8_t> buf(vnet_header_size + 65536);
    Sink sink;
    std::vector<ByteView> batch;
    for (;;) {
        auto n = co_await from.read_packet(buf);
        if (!n) co_return;
        ++c.reads;
        sink.used = 0;
        const ByteView read(buf.data(), *n);
        if (from.offload()) {
            if (!offload_split(read, sink)) continue;
        } else {
            auto room = sink.packet(read.size());
            std::memcpy(room.data(), read.data(), read.size());
        }
        c.packets += sink.used;
        if (join) {
            batch.assign(sink.out.begin(), sink.out.begin() + static_cast<std::ptrdiff_t>(sink.used));
            c.writes += (co_await to.write_packets(batch)).writes;
        } else {
            for (std::size_t i = 0; i < sink.used; ++i) {
                (void)co_await to.write_packet(sink.out[i]);
                ++c.writes;
            }
        }
    }
}

double gbits(const std::string& json) {
    const auto at = json.find("\"sum_received\"");
    if (at == std::string::npos) return 0;
    const auto bps = json.find("\"bits_per_second\":", at);
    return bps == std::string::npos ? 0 : std::atof(json.c_str() + bps + 18) / 1e9;
}

void run(const char* what, bool offload, bool join) {
    p2p::testing::NetnsPair ns;
    if (!ns.ok) {
        std::printf("cannot make namespaces (root needed)\n");
        return;
    }
    asio::io_context io;
    const auto make = [&](const std::string& where, const char* name, const char* v4) -> Result<TunDevice> {
        p2p::testing::NetnsPair::Inside in(where);
        QV_TRY(TunDevice d, TunDevice::create(io.get_executor(), name, 1400, offload));
        const IpPrefix addr = *IpPrefix::parse(v4);
        QV_TRY_VOID(interface_address_add(d.index(), IpPrefix(addr.addr(), 32)));
        QV_TRY_VOID(route_add(d.index(), addr.masked(), addr.addr()));
        return d;
    };
    auto a = make(ns.a, "qvbencha", "10.73.4.7/16");
    auto b = make(ns.b, "qvbenchb", "10.73.4.8/16");
    if (!a || !b) {
        std::printf("%s\n", (a ? b.error() : a.error()).joined().c_str());
        return;
    }
    Counts ab, ba;
    asio::co_spawn(io, carry(*a, *b, join, ab), asio::detached);
    asio::co_spawn(io, carry(*b, *a, join, ba), asio::detached);
    double one = 0, four = 0;
    auto iperf = std::async(std::launch::async, [&] {
        auto server = std::async(std::launch::async, [&] {
            return sh(fmt::format("ip netns exec {} timeout 30 iperf3 -s -p 5219", ns.b));
        });
        for (int i = 0;
             i < 250 && sh(fmt::format("ip netns exec {} ss -ltn", ns.b)).find(":5219") == std::string::npos;
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        one = gbits(sh(fmt::format("ip netns exec {} iperf3 -c 10.73.4.8 -p 5219 -t 4 -J", ns.a)));
        four = gbits(sh(fmt::format("ip netns exec {} iperf3 -c 10.73.4.8 -p 5219 -t 4 -P 4 -J", ns.a)));
        sh(fmt::format("ip netns pids {} | xargs -r kill", ns.b));  // the server, in our own namespace
        server.get();
        asio::post(io, [&] {
            a->close();
            b->close();
        });
    });
    io.run();
    iperf.get();
    std::printf("%-34s %6.2f Gbit/s one stream %6.2f Gbit/s four   reads %8zu  packets %8zu  writes %8zu\n",
                what, one, four, ab.reads + ba.reads, ab.packets + ba.packets, ab.writes + ba.writes);
}

}  // namespace

int main() {
    qv::bench::print_build_info();
    run("plain devices", false, false);
    run("offload on reads", true, false);
    run("offload on reads and writes", true, true);
    return 0;
}
