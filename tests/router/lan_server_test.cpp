// The LAN's DHCP server on a hand-moved clock: what each client is offered and acknowledged, what
// it is refused, and what its leases file holds.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "router/lan_server.hpp"

namespace qv::router {
namespace {

IpAddr ip(const char* t) { return *IpAddr::parse(t); }
constexpr std::uint64_t kNow = 1'800'000'000;
const Mac kA = {2, 0, 0x5e, 0x10, 0, 1};
const Mac kB = {2, 0, 0x5e, 0x10, 0, 2};
const Mac kC = {2, 0, 0x5e, 0x10, 0, 3};

struct Ask {
    MessageType type;
    Mac mac = kA;
    std::optional<IpAddr> requested{};
    IpAddr ciaddr{};
    std::optional<IpAddr> server{};
};

struct Answer {
    DhcpMessage m;
    std::optional<IpAddr> unicast;
};

class Lan {
public:
    explicit Lan(const char* address = "10.74.1.1/24", LeaseMap leases = {})
        : server(*IpPrefix::parse(address), std::move(leases)) {}

    std::optional<Answer> ask(const Ask& a, std::uint64_t now = kNow) {
        DhcpMessage m;
        m.xid = 0x55aa;
        m.set_mac(a.mac);
        m.ciaddr = a.ciaddr;
        m.put_type(a.type);
        if (a.requested) m.put_address(option::kRequestedAddress, *a.requested);
        if (a.server) m.put_address(option::kServerId, *a.server);
        auto r = server.dhcp_reply(*dhcp_encode(m), now);
        if (!r) return std::nullopt;
        auto d = dhcp_decode(r->bytes);
        EXPECT_TRUE(d);
        return Answer{*d, r->unicast};
    }
    // DISCOVER, then REQUEST for what was offered: the address bound.
    std::optional<IpAddr> bind(const Mac& mac, std::uint64_t now = kNow) {
        auto offer = ask({MessageType::discover, mac}, now);
        if (!offer) return std::nullopt;
        auto ack = ask({MessageType::request, mac, offer->m.yiaddr, {}, ip("10.74.1.1")}, now);
        if (!ack || ack->m.type() != MessageType::ack) return std::nullopt;
        return ack->m.yiaddr;
    }
    LanServer server;
};

TEST(LanServer, OffersInOrderAndHonoursRequests) {
    Lan lan;
    auto first = lan.ask({MessageType::discover, kA});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->m.type(), MessageType::offer);
    EXPECT_EQ(first->m.yiaddr, ip("10.74.1.2"));
    EXPECT_FALSE(first->unicast);
    EXPECT_EQ(first->m.u32(option::kLeaseTime), 43200u);
    EXPECT_EQ(first->m.u32(option::kRenewalTime), 21600u);
    EXPECT_EQ(first->m.u32(option::kRebindingTime), 37800u);
    EXPECT_EQ(first->m.address(option::kSubnetMask), ip("255.255.255.0"));
    EXPECT_EQ(first->m.addresses(option::kRouter), std::vector<IpAddr>{ip("10.74.1.1")});
    EXPECT_EQ(first->m.address(option::kServerId), ip("10.74.1.1"));
    EXPECT_FALSE(first->m.find(option::kDns));
    EXPECT_EQ(lan.ask({MessageType::discover, kB})->m.yiaddr, ip("10.74.1.3"));
    // Requests for an address that is no host of the subnet get the scan's address.
    for (const char* bad : {"10.74.1.1", "10.74.1.0", "10.74.1.255", "192.0.2.9"})
        EXPECT_EQ(lan.ask({MessageType::discover, kC, ip(bad)})->m.yiaddr, ip("10.74.1.4")) << bad;
    EXPECT_EQ(lan.ask({MessageType::discover, kC, ip("10.74.1.77")})->m.yiaddr, ip("10.74.1.4"))
        << "a client holding an offer is offered it again";
    Lan other;
    EXPECT_EQ(other.ask({MessageType::discover, kC, ip("10.74.1.77")})->m.yiaddr, ip("10.74.1.77"));
    // The DNS servers of the uplink's lease, in their order.
    other.server.dns = {ip("192.0.2.53"), ip("198.51.100.53")};
    EXPECT_EQ(other.ask({MessageType::discover, kA})->m.addresses(option::kDns), other.server.dns);
}

TEST(LanServer, BindsRenewsAndRefuses) {
    Lan lan;
    ASSERT_EQ(lan.bind(kA), ip("10.74.1.2"));
    EXPECT_TRUE(lan.server.leases().at(kA).bound);
    // Renewal: ciaddr set, no option 50; the ACK goes to the client's own address.
    auto renew = lan.ask({MessageType::request, kA, {}, ip("10.74.1.2")}, kNow + 100);
    ASSERT_TRUE(renew);
    EXPECT_EQ(renew->m.type(), MessageType::ack);
    EXPECT_EQ(renew->unicast, ip("10.74.1.2"));
    EXPECT_EQ(lan.server.leases().at(kA).expires, kNow + 100 + 43200);
    // Another client asking for that address is refused, by broadcast.
    auto nak = lan.ask({MessageType::request, kB, ip("10.74.1.2")});
    ASSERT_TRUE(nak);
    EXPECT_EQ(nak->m.type(), MessageType::nak);
    EXPECT_FALSE(nak->unicast);
    EXPECT_EQ(nak->m.yiaddr, IpAddr());
    // A client whose ciaddr lies outside the LAN is answered by broadcast too.
    auto outside = lan.ask({MessageType::request, kC, ip("10.74.1.9"), ip("192.0.2.77")});
    ASSERT_TRUE(outside);
    EXPECT_EQ(outside->m.type(), MessageType::ack);
    EXPECT_FALSE(outside->unicast);
    // A bound client's DISCOVER is offered its address whatever it asks for.
    EXPECT_EQ(lan.ask({MessageType::discover, kA, ip("10.74.1.50")})->m.yiaddr, ip("10.74.1.2"));
    // REQUEST without option 50 and without ciaddr: nothing to answer.
    EXPECT_FALSE(lan.ask({MessageType::request, kB}));
}

TEST(LanServer, OtherServersDeclinesReleasesInforms) {
    Lan lan;
    ASSERT_TRUE(lan.ask({MessageType::discover, kA}));
    EXPECT_FALSE(lan.ask({MessageType::request, kA, ip("10.74.1.2"), {}, ip("10.74.1.254")}));
    EXPECT_FALSE(lan.server.leases().contains(kA)) << "the held offer goes";
    ASSERT_EQ(lan.bind(kA), ip("10.74.1.2"));
    EXPECT_FALSE(lan.ask({MessageType::request, kA, ip("10.74.1.2"), {}, ip("10.74.1.254")}));
    EXPECT_TRUE(lan.server.leases().contains(kA)) << "a bound record stays";

    // RELEASE naming another address changes nothing; naming its own removes the record.
    EXPECT_FALSE(lan.ask({MessageType::release, kA, {}, ip("10.74.1.3")}));
    EXPECT_TRUE(lan.server.leases().contains(kA));
    EXPECT_FALSE(lan.ask({MessageType::release, kA, {}, ip("10.74.1.2")}));
    EXPECT_FALSE(lan.server.leases().contains(kA));

    // DECLINE bars the address for everyone for 600 s.
    ASSERT_EQ(lan.bind(kB), ip("10.74.1.2"));
    EXPECT_FALSE(lan.ask({MessageType::decline, kB, ip("10.74.1.2")}));
    EXPECT_EQ(lan.ask({MessageType::discover, kB})->m.yiaddr, ip("10.74.1.3"));
    EXPECT_EQ(lan.ask({MessageType::discover, kC}, kNow + 599)->m.yiaddr, ip("10.74.1.3"))
        << "kB's offer ran out; .2 is still barred";
    EXPECT_EQ(lan.ask({MessageType::discover, kA}, kNow + 600)->m.yiaddr, ip("10.74.1.2"));

    // INFORM: an ACK without lease times, to the asker's address.
    auto inform = lan.ask({MessageType::inform, kC, {}, ip("10.74.1.40")});
    ASSERT_TRUE(inform);
    EXPECT_EQ(inform->m.type(), MessageType::ack);
    EXPECT_EQ(inform->m.yiaddr, IpAddr());
    EXPECT_EQ(inform->unicast, ip("10.74.1.40"));
    for (auto code : {option::kLeaseTime, option::kRenewalTime, option::kRebindingTime})
        EXPECT_FALSE(inform->m.find(code));
}

TEST(LanServer, OnlyBoundRecordsMoveTheFilesVersion) {
    Lan lan;
    const auto start = lan.server.bound_version();
    for (std::uint8_t i = 0; i < 50; ++i) lan.ask({MessageType::discover, Mac{2, 0, 0, 0, 1, i}});
    EXPECT_EQ(lan.server.bound_version(), start) << "offers are not kept in the file";
    EXPECT_EQ(lan.server.held(), 50u);
    // Held offers go when due, whoever asks next.
    lan.ask({MessageType::discover, kA}, kNow + 60);
    EXPECT_EQ(lan.server.held(), 1u);
    ASSERT_TRUE(lan.bind(kB, kNow + 60));
    EXPECT_GT(lan.server.bound_version(), start);
}

TEST(LanServer, ThePoolsIndexAgreesWithAScan) {
    // Random clients on a /27 with a file of records that share addresses, over a clock that
    // moves by random steps (a wall-clock step now and then): after every message, the address a
    // new client would get is the lowest one a scan of the pool finds.
    std::mt19937 rng(5);
    LeaseMap file;
    for (std::uint8_t i = 0; i < 6; ++i)
        file[Mac{2, 0, 0, 0, 9, i}] =
            LanLease{kNow + (i % 3) * 30000, IpAddr::v4(ip("10.74.1.2").v4_u32() + i % 4), true};
    Lan lan("10.74.1.1/27", file);
    std::uint64_t now = kNow;
    const Mac fresh = {2, 0, 0, 0, 0xff, 0xff};
    for (int step = 0; step < 20000; ++step) {
        const Mac mac = {2, 0, 0, 0, 1, std::uint8_t(rng() % 40)};
        const auto host = ip("10.74.1.0").v4_u32() + rng() % 32;
        switch (rng() % 6) {
        case 0:
        case 1:
            lan.ask({MessageType::discover, mac, rng() % 2 ? std::optional(IpAddr::v4(host)) : std::nullopt},
                    now);
            break;
        case 2: lan.ask({MessageType::request, mac, IpAddr::v4(host), {}, ip("10.74.1.1")}, now); break;
        case 3: lan.ask({MessageType::decline, mac, IpAddr::v4(host)}, now); break;
        case 4: lan.ask({MessageType::release, mac, {}, IpAddr::v4(host)}, now); break;
        case 5: lan.ask({MessageType::request, mac, {}, IpAddr::v4(host)}, now); break;
        }
        ASSERT_EQ(lan.server.pick_address(fresh, std::nullopt, now),
                  lan.server.lowest_free_by_scan(fresh, now))
            << "step " << step;
        now += rng() % 40;
        if (rng() % 500 == 0) {
            const std::int64_t jump = std::int64_t(rng() % 100000) - 50000;
            lan.server.shift(jump);
            now = std::uint64_t(std::int64_t(now) + jump);
        }
        if (rng() % 300 == 0) now += 50000;  // past every bound record's expiry
    }
}

TEST(LanServer, SmallPoolHeldOffersAndIgnoredMessages) {
    Lan lan("10.74.1.1/30");
    EXPECT_EQ(lan.ask({MessageType::discover, kA})->m.yiaddr, ip("10.74.1.2"));
    EXPECT_FALSE(lan.ask({MessageType::discover, kB})) << "the one host address is held";
    EXPECT_EQ(lan.ask({MessageType::discover, kB}, kNow + 60)->m.yiaddr, ip("10.74.1.2"))
        << "a held offer frees its address after 60 s";

    // What a server never answers: replies, other hardware, relayed messages, no type.
    DhcpMessage m;
    m.set_mac(kC);
    m.put_type(MessageType::discover);
    for (int i = 0; i < 5; ++i) {
        auto v = m;
        if (i == 0) v.op = kBootReply;
        if (i == 1) v.hlen = 16;
        if (i == 2) v.giaddr = ip("10.74.1.99");
        if (i == 3) v.options.clear();
        if (i == 4) v.htype = 6;
        Lan fresh;
        EXPECT_FALSE(fresh.server.dhcp_reply(*dhcp_encode(v), kNow)) << i;
        EXPECT_TRUE(fresh.server.leases().empty()) << i;
    }
}

TEST(LanServer, LeasesFile) {
    const std::string file =
        "02:00:5E:10:00:01 10.74.1.2 100\n"
        "\n"
        "some other words\n"
        "02:00:5e:10:00:01 10.74.1.9 200\r\n"
        "02:00:5e:10:00:02 10.74.1.300 200\n"
        "02:00:5e:10:00 10.74.1.4 200\n"
        "+2:0:5e:10:0:3:ff\t10.74.1.5  +1900000000 extra\n";
    auto leases = leases_from_text(file);
    ASSERT_EQ(leases.size(), 2u);
    EXPECT_EQ(leases.at(kA), (LanLease{200, ip("10.74.1.9"), true}));
    EXPECT_EQ(leases.at(kC), (LanLease{1900000000, ip("10.74.1.5"), true}));
    EXPECT_EQ(leases_to_text(leases),
              "02:00:5e:10:00:01 10.74.1.9 200\n02:00:5e:10:00:03 10.74.1.5 1900000000\n");

    Lan lan("10.74.1.1/24", leases);
    // kA's record is long expired: it blocks nobody, but kA gets its address back while free.
    EXPECT_EQ(lan.ask({MessageType::discover, kA})->m.yiaddr, ip("10.74.1.9"));
    // kC's is not: its address is taken.
    EXPECT_EQ(lan.ask({MessageType::request, kB, ip("10.74.1.5")})->m.type(), MessageType::nak);
    // Held offers are never written.
    EXPECT_EQ(leases_to_text(lan.server.leases()), "02:00:5e:10:00:03 10.74.1.5 1900000000\n");
}

TEST(LanServer, AStepOfTheWallClockKeepsLeasesInForce) {
    // Bound while the clock read 1970 plus a little; then the clock is stepped to now.
    Lan lan;
    const std::uint64_t early = 1000;
    ASSERT_EQ(lan.bind(kA, early), ip("10.74.1.2"));
    lan.server.shift(std::int64_t(kNow - early));
    auto nak = lan.ask({MessageType::request, kB, ip("10.74.1.2")});
    ASSERT_TRUE(nak);
    EXPECT_EQ(nak->m.type(), MessageType::nak) << "the lease taken at 1970 is still in force after the step";
    lan.server.shift(-std::int64_t(kNow) * 4);
    EXPECT_EQ(lan.server.leases().at(kA).expires, 0u);
}

}  // namespace
}  // namespace qv::router
