// The TUN device and the overlay interface in a namespace of the test's own (root only).

#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "p2p/support/netns.hpp"
#include "tun/interface.hpp"
#include "tun/netlink.hpp"
#include "tun/offload.hpp"
#include "tun/support/shell.hpp"

namespace qv::tun {
namespace {

using p2p::testing::NetnsPair;
using testing::sh;

// An interface name has at most 15 bytes: a three-letter stem and up to five digits of the process
// id leave seven for the counter, which keeps the names within one process apart.
std::string unique_name(const char* stem) {
    static int n = 0;
    return fmt::format("{}{}{}", stem, ::getpid() % 100000, n++);
}

// For literals known to parse: the result is dereferenced without a check.
IpPrefix P(const char* t) { return *IpPrefix::parse(t); }

// Overlay addresses here stay clear of the veth pair's 10.60-159.0.0/24 and fd00:60-159::/64:
// a veth prefix as long as an overlay one would take that traffic past the device.

InterfaceRequest request(std::string name) {
    InterfaceRequest s;
    s.name = std::move(name);
    // Host bits are kept on purpose: they give the interface's own address, while the prefix
    // length gives the overlay's network.
    s.ipv4 = P("10.213.4.7/16");
    s.ipv6 = P("fd00:e9::7/64");
    s.routes = {P("192.168.77.0/24"), P("fd00:aa::/48")};
    // 1280 is the smallest MTU IPv6 allows on a link.
    s.mtu = 1280;
    s.offload = false;  // the tests here read and write bare packets
    return s;
}

TEST(TunNetns, InterfaceWithAddressesAndRoutes) {
    QV_NETNS_PAIR(ns);
    asio::io_context io;
    const std::string name = unique_name("qvt");
    {
        // Only the creation runs inside the namespace. The checks below stand outside and name it
        // with `ip -n`.
        Result<OverlayInterface> ifc = [&] {
            NetnsPair::Inside in(ns.a);
            return overlay_interface_create(io.get_executor(), request(name));
        }();
        ASSERT_TRUE(ifc) << ifc.error().joined();
        EXPECT_EQ(ifc->name, name);
        EXPECT_EQ(ifc->mtu, 1280);
        EXPECT_GT(ifc->device.index(), 0u);

        const std::string link = sh(fmt::format("ip -n {} link show {}", ns.a, name));
        EXPECT_NE(link.find("mtu 1280"), std::string::npos) << link;
        EXPECT_NE(link.find(",UP"), std::string::npos) << link;
        const std::string addrs = sh(fmt::format("ip -n {} -o addr show dev {}", ns.a, name));
        // The IPv4 address is set as a /32, and its /16 shows up as a route of its own below; the
        // IPv6 address keeps its /64.
        EXPECT_NE(addrs.find("inet 10.213.4.7/32"), std::string::npos) << addrs;
        EXPECT_NE(addrs.find("inet6 fd00:e9::7/64"), std::string::npos) << addrs;
        // A tentative address is still in duplicate address detection and cannot be used yet, so
        // traffic right after the creation would fail.
        EXPECT_EQ(addrs.find("tentative"), std::string::npos) << addrs;
        const std::string v4 = sh(fmt::format("ip -n {} route show dev {}", ns.a, name));
        EXPECT_NE(v4.find("10.213.0.0/16 proto static src 10.213.4.7"), std::string::npos) << v4;
        EXPECT_NE(v4.find("192.168.77.0/24 proto static"), std::string::npos) << v4;
        const std::string v6 = sh(fmt::format("ip -n {} -6 route show dev {}", ns.a, name));
        EXPECT_NE(v6.find("fd00:aa::/48 proto static"), std::string::npos) << v6;
    }
    // Closing the device removes the interface with its addresses and routes.
    int status = 0;
    // `ifc` went out of scope with the block above, so a failing `ip link show` means that the
    // interface is gone.
    sh(fmt::format("ip -n {} link show {}", ns.a, name), &status);
    EXPECT_NE(status, 0);
    EXPECT_EQ(sh(fmt::format("ip -n {} route show 192.168.77.0/24", ns.a)), "");
}

TEST(TunNetns, RefusesAStalePersistentDeviceAndASecondOpen) {
    QV_NETNS_PAIR(ns);
    asio::io_context io;
    const std::string stale = unique_name("qvs");
    // `ip tuntap add` makes a persistent device, one that exists with no process holding it open.
    // Creating must refuse the name and not attach to what it finds.
    ASSERT_EQ(sh(fmt::format("ip -n {} tuntap add dev {} mode tun", ns.a, stale)), "");
    NetnsPair::Inside in(ns.a);
    auto r = TunDevice::create(io.get_executor(), stale, 1280);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().joined(),
              fmt::format("creating the TUN device {}: Device or resource busy (os error 16)", stale));

    const std::string name = unique_name("qvd");
    auto first = TunDevice::create(io.get_executor(), name, 1280);
    ASSERT_TRUE(first) << first.error().joined();
    // `first` still holds the device open here, so the same name is busy for a second open in the
    // same process.
    auto second = TunDevice::create(io.get_executor(), name, 1280);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().os_error(), EBUSY);
}

TEST(TunNetns, AnExistingRouteFailsTheCreation) {
    QV_NETNS_PAIR(ns);
    asio::io_context io;
    // Takes one of the routes of request() beforehand, so that the creation gets as far as the
    // routes and fails there.
    ASSERT_EQ(sh(fmt::format("ip -n {} route add 192.168.77.0/24 dev lo", ns.a)), "");
    const std::string name = unique_name("qve");
    NetnsPair::Inside in(ns.a);
    auto r = overlay_interface_create(io.get_executor(), request(name));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().joined(), "adding the route 192.168.77.0/24: File exists (os error 17)");
    int status = 0;
    // A failed creation must not leave a half-configured interface behind. `in` is still in force,
    // so `ip` runs in the namespace without -n.
    sh(fmt::format("ip link show {}", name), &status);
    EXPECT_NE(status, 0);
}

TEST(TunNetns, BadNames) {
    QV_NETNS_PAIR(ns);
    NetnsPair::Inside in(ns.a);
    asio::io_context io;
    for (const char* bad :
         {"", "a/b", "a:b", "sixteen-bytes-xx", "a b", "bad\x1bname", "caf\xc3\xa9", ".", ".."}) {
        auto r = TunDevice::create(io.get_executor(), bad, 1280);
        ASSERT_FALSE(r) << bad;
        EXPECT_NE(r.error().joined().find("is not a valid name"), std::string::npos) << r.error().joined();
        // The message may end up on a terminal, so the escape byte of the name must not appear in
        // it raw.
        EXPECT_EQ(r.error().joined().find('\x1b'), std::string::npos);
    }
}

// The Internet checksum over big-endian 16-bit words; `sum` brings in what was added before, such
// as a pseudo-header.
std::uint16_t checksum(const std::uint8_t* p, std::size_t n, std::uint64_t sum = 0) {
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t{p[i]} << 8 | p[i + 1];
    // An odd last byte counts as the high half of a word padded with zero.
    if (n % 2) sum += std::uint32_t{p[n - 1]} << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    // Folding may need a second pass: 0x1ffff becomes 0xffff + 1 = 0x10000, then 1, and the result
    // is 0xfffe.
    return static_cast<std::uint16_t>(~sum);
}

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

// Turns an echo request into its reply in place; false for any other packet.
bool echo_reply(std::span<std::uint8_t> p) {
    // An IPv4 header without options (20 bytes) and an ICMP header (8): protocol 1, type 8 for an
    // echo request. The size is tested first, so the bytes read after it exist.
    if (p.size() >= 28 && p[0] == 0x45 && p[9] == 1 && p[20] == 8) {
        std::array<std::uint8_t, 4> src;
        std::memcpy(src.data(), &p[12], 4);
        std::memcpy(&p[12], &p[16], 4);
        std::memcpy(&p[16], src.data(), 4);
        p[20] = 0;
        // The checksum field lies inside the range it covers, so it must be zero while the sum is
        // taken. The same holds for the header checksum below.
        put16(&p[22], 0);
        put16(&p[22], checksum(&p[20], p.size() - 20));
        put16(&p[10], 0);
        put16(&p[10], checksum(p.data(), 20));
        return true;
    }
    // The IPv6 counterpart: a 40-byte header and 8 of ICMPv6, next header 58, type 128 for a
    // request and 129 for its reply. An extension header in between would make the packet go
    // unanswered.
    if (p.size() >= 48 && (p[0] >> 4) == 6 && p[6] == 58 && p[40] == 128) {
        std::array<std::uint8_t, 16> src;
        std::memcpy(src.data(), &p[8], 16);
        std::memcpy(&p[8], &p[24], 16);
        std::memcpy(&p[24], src.data(), 16);
        p[40] = 129;
        put16(&p[42], 0);
        const std::size_t upper = p.size() - 40;
        // Unlike ICMP, ICMPv6 includes a pseudo-header in its checksum: the addresses at bytes 8
        // to 39, the length and 58. For a ping with 1100 data bytes `upper` is 1108.
        std::uint64_t sum = 0;
        for (std::size_t i = 8; i < 40; i += 2) sum += std::uint32_t{p[i]} << 8 | p[i + 1];
        sum += upper + 58;
        put16(&p[42], checksum(&p[40], upper, sum));
        return true;
    }
    // The kernel may send packets of its own into the device, such as router solicitations; the
    // callers skip those.
    return false;
}

// `ping` inside the namespace reaches an address behind the device: the request is read from
// the device and the reply written back into it, so both directions carry.
TEST(TunNetns, PingAnsweredThroughTheDevice) {
    QV_NETNS_PAIR(ns);
    asio::io_context io;
    const std::string name = unique_name("qvp");
    Result<OverlayInterface> ifc = [&] {
        NetnsPair::Inside in(ns.a);
        return overlay_interface_create(io.get_executor(), request(name));
    }();
    ASSERT_TRUE(ifc) << ifc.error().joined();

    int answered = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Larger than the MTU of 1280, so a bare packet fits whole.
            std::array<std::uint8_t, 1500> buf;
            for (;;) {
                auto n = co_await ifc->device.read_packet(buf);
                // Closing the device fails the pending read. That ends this loop and, with no work
                // left, io.run() below.
                if (!n) co_return;
                std::span<std::uint8_t> packet(buf.data(), *n);
                if (!echo_reply(packet)) continue;
                auto w = co_await ifc->device.write_packet(packet);
                if (!w) ADD_FAILURE() << w.error().joined();
                ++answered;
            }
        },
        asio::detached);

    std::string out4, out6;
    // Starts as a failure, so a ping that did not run cannot pass for a good one.
    int st4 = -1, st6 = -1;
    // The pings block until they are answered, and the answers come from io.run() on this thread,
    // so they need a thread of their own.
    auto pings = std::async(std::launch::async, [&] {
        out4 = sh(fmt::format("ip netns exec {} ping -n -c 2 -i 0.2 -W 5 10.213.9.9", ns.a), &st4);
        // 1100 data bytes, 8 of ICMPv6 and 40 of IPv6 make 1148, a large packet that still fits
        // the MTU unfragmented.
        out6 = sh(fmt::format("ip netns exec {} ping -n -c 2 -i 0.2 -W 5 -s 1100 fd00:e9::9", ns.a), &st6);
        // Posted, so that the device is closed on the thread that runs its coroutine and not under
        // a read in progress.
        asio::post(io, [&] { ifc->device.close(); });
    });
    io.run();
    // Waits for the thread and makes its outputs and statuses visible here before they are
    // checked.
    pings.get();
    EXPECT_EQ(st4, 0) << out4;
    EXPECT_EQ(st6, 0) << out6;
    // Two requests from each ping; other packets the kernel sent are not counted.
    EXPECT_EQ(answered, 4);
}

// Off its executor, the device is read and written by blocking calls on threads: a ping is
// answered that way, and a reader blocked in its read returns nothing once told to stop.
TEST(TunNetns, BlockingReadsAndWritesOnAThread) {
    QV_NETNS_PAIR(ns);
    asio::io_context io;
    const std::string name = unique_name("qvk");
    Result<OverlayInterface> ifc = [&] {
        NetnsPair::Inside in(ns.a);
        return overlay_interface_create(io.get_executor(), request(name));
    }();
    ASSERT_TRUE(ifc) << ifc.error().joined();
    // Done before the reader thread starts, so the device is off the executor by its first
    // blocking read.
    ifc->device.leave_executor();
    // An eventfd becomes readable once written to, which wakes a reader that waits on it and on
    // the device together.
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(stop, 0);
    int answered = 0;
    bool stopped = false;
    std::thread reader([&] {
        std::array<std::uint8_t, 1500> buf;
        for (;;) {
            auto n = ifc->device.read_blocking(buf, stop);
            // Three outcomes: an error, an empty optional when told to stop, or the length of a
            // packet. Hence the double dereference below.
            if (!n) {
                ADD_FAILURE() << n.error().joined();
                return;
            }
            if (!*n) {
                stopped = true;
                return;
            }
            std::span<std::uint8_t> packet(buf.data(), **n);
            if (!echo_reply(packet)) continue;
            const ByteView reply(packet.data(), packet.size());
            bool written = false;
            // A batch of one: the call reports per packet whether it was written, and separately
            // an error if there was one.
            auto r = ifc->device.write_packets_blocking(std::span(&reply, 1), std::span(&written, 1));
            EXPECT_TRUE(written) << (r.error ? r.error->joined() : "");
            answered += written ? 1 : 0;
        }
    });
    int st = -1;
    const std::string out =
        sh(fmt::format("ip netns exec {} ping -n -c 2 -i 0.2 -W 5 10.213.9.9", ns.a), &st);
    // An eventfd takes its value as exactly eight bytes.
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(stop, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    // Joined before the descriptor is closed, as the reader still uses it, and before `answered`
    // and `stopped` are read, as they are plain variables.
    reader.join();
    ::close(stop);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(answered, 2);
    EXPECT_TRUE(stopped);
}

// Two namespaces joined only through two TUN devices and this process, which carries every
// packet from one device to the other: a TCP transfer each way between them completes. With
// offload the kernel hands over TCP super-packets, cut into segments here; the receiving
// kernel checks every checksum, so a wrong cut stalls the transfer.
struct Relay : PacketSink {
    // Buffers are kept from one read to the next: `used` says how many belong to the current read,
    // and the later ones are left over for reuse.
    std::vector<Bytes> out;
    std::size_t used = 0;
    std::span<std::uint8_t> packet(std::size_t len) override {
        if (used == out.size()) out.emplace_back();
        out[used].resize(len);
        return out[used++];
    }
};

// Counts for one direction. A super read is one that was cut into more than one packet.
struct CarryStats {
    std::size_t reads = 0, super_reads = 0, packets = 0, writes = 0;
};

// Runs until `from` is closed. The devices and the stats are held by reference, so they must
// outlive the coroutine; in the caller io.run() returns before they go.
asio::awaitable<void> carry(TunDevice& from, TunDevice& to, CarryStats& stats) {
    // Room for the largest super-packet, 64 KiB, behind its vnet header.
    std::vector<std::uint8_t> buf(vnet_header_size + 65536);
    Relay relay;
    for (;;) {
        auto n = co_await from.read_packet(buf);
        if (!n) co_return;
        ++stats.reads;
        relay.used = 0;
        const ByteView read(buf.data(), *n);
        // With offload a read starts with a vnet header and may hold many segments. Without it the
        // read is one bare packet, copied into the relay so that the rest of the loop is the same
        // for both.
        if (from.offload()) {
            auto cut = offload_split(read, relay);
            if (!cut) {
                ADD_FAILURE() << offload_error_text(cut.error());
                continue;
            }
            if (*cut > 1) ++stats.super_reads;
        } else {
            auto room = relay.packet(read.size());
            std::memcpy(room.data(), read.data(), read.size());
        }
        // The views are taken only after the cut is complete, since packet() may resize the
        // buffers they point into.
        std::vector<ByteView> batch;
        for (std::size_t i = 0; i < relay.used; ++i) {
            // A super-packet may exceed the MTU, but what it is cut into may not.
            if (relay.out[i].size() > to.mtu())
                ADD_FAILURE() << "a segment of " << relay.out[i].size() << " bytes";
            batch.emplace_back(relay.out[i]);
        }
        // Awaited before the next read, which would overwrite the buffers that `batch` refers to.
        auto w = co_await to.write_packets(batch);
        if (w.error) ADD_FAILURE() << w.error->joined();
        EXPECT_EQ(w.written, batch.size());
        stats.packets += batch.size();
        stats.writes += w.writes;
    }
}

void transfer_between_devices(bool offload) {
    QV_NETNS_PAIR(ns);
    asio::io_context io;
    // Makes one end inside its namespace, with addresses and routes laid out as the overlay
    // interface has them.
    const auto make = [&](const std::string& where, const char* v4, const char* v6) {
        NetnsPair::Inside in(where);
        InterfaceRequest s;
        s.name = unique_name("qvr");
        s.ipv4 = P(v4);
        s.ipv6 = P(v6);
        s.mtu = 1400;
        // QV_TRY returns early with the error, so the steps sit in a lambda that returns a Result.
        return [&]() -> Result<TunDevice> {
            QV_TRY(TunDevice d, TunDevice::create(io.get_executor(), s.name, s.mtu, offload));
            QV_TRY_VOID(interface_address_add(d.index(), IpPrefix(s.ipv4->addr(), 32)));
            QV_TRY_VOID(interface_address_add(d.index(), *s.ipv6));
            QV_TRY_VOID(route_add(d.index(), s.ipv4->masked(), s.ipv4->addr()));
            return d;
        }();
    };
    auto a = make(ns.a, "10.213.4.7/16", "fd00:e9::7/64");
    ASSERT_TRUE(a) << a.error().joined();
    auto b = make(ns.b, "10.213.4.8/16", "fd00:e9::8/64");
    ASSERT_TRUE(b) << b.error().joined();
    EXPECT_EQ(a->offload(), offload);

    CarryStats ab, ba;
    // One coroutine per direction, both on the thread in io.run(), so their stats need no lock.
    asio::co_spawn(io, carry(*a, *b, ab), asio::detached);
    asio::co_spawn(io, carry(*b, *a, ba), asio::detached);

    std::string out;
    int failures = 0;
    auto runs = std::async(std::launch::async, [&] {
        for (const char* target : {"10.213.4.8", "fd00:e9::8"}) {
            // With -R the server sends, so each address family gets a transfer in either
            // direction, four in all.
            for (const char* reverse : {"", " -R"}) {
                // The server ends after one test, or at its time limit when no client came.
                auto server = std::async(std::launch::async, [&] {
                    return sh(fmt::format("ip netns exec {} timeout 60 iperf3 -s -1 -p 5219", ns.b));
                });
                // A client that starts before the server listens would be refused, so the socket
                // list is polled first. The wait_for below is also the pause between polls.
                const auto listening = [&] {
                    return sh(fmt::format("ip netns exec {} ss -ltn", ns.b)).find(":5219") !=
                           std::string::npos;
                };
                // However slow the machine, until the server listens or has given up.
                while (!listening() &&
                       server.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
                }
                int st = 0;
                out += sh(fmt::format("ip netns exec {} timeout 60 iperf3 -c {} -p 5219 -n 40M{}", ns.a,
                                      target, reverse),
                          &st);
                if (st != 0) ++failures;
                // Waits for the server to exit, so that the port is free for the next round.
                server.get();
            }
        }
        // Fails the pending read of each carry(), so both coroutines end and io.run() returns.
        asio::post(io, [&] {
            a->close();
            b->close();
        });
    });
    io.run();
    runs.get();
    EXPECT_EQ(failures, 0) << out;
    // With offload, super-packets come in and runs of segments go out joined.
    EXPECT_TRUE(!offload || ab.super_reads + ba.super_reads > 0);
    // Fewer writes than packets means that some writes carried several. Without offload the
    // condition holds trivially.
    EXPECT_TRUE(!offload || ab.writes + ba.writes < ab.packets + ba.packets);
    std::printf(
        "offload %s: reads %zu + %zu (%zu + %zu super-packets), packets %zu + %zu, writes %zu + %zu\n",
        offload ? "on" : "off", ab.reads, ba.reads, ab.super_reads, ba.super_reads, ab.packets, ba.packets,
        ab.writes, ba.writes);
    // Prints the part of each iperf3 result line before the word "receiver". On the very first
    // line rfind gives npos, and npos + 1 wraps to 0, the start of the text.
    for (std::size_t at = out.find("receiver"); at != std::string::npos; at = out.find("receiver", at + 1)) {
        const std::size_t line = out.rfind('\n', at);
        std::printf("%s\n", out.substr(line + 1, at - line - 1).c_str());
    }
}

TEST(TunNetns, TcpThroughTwoDevices) { transfer_between_devices(false); }
TEST(TunNetns, TcpThroughTwoDevicesWithOffload) { transfer_between_devices(true); }

}  // namespace
}  // namespace qv::tun
