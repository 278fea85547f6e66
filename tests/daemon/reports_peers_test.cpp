// The peers report from the engine's per-peer records, and its answers without an engine.

#include "daemon/core/reports_peers.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/socket_addr.hpp"

namespace qv::daemon::core {
namespace {

using namespace std::chrono_literals;

// Turns hand-built engine snapshots into peer records with peer_infos_from and compares them with
// the expected ipc values; paths go through path_info_from and are compared as JSON text. The
// builders here and below supply a complete snapshot and a complete path, and a test changes just
// the field it is about. No engine runs: the last test hands over a failed lookup and expects its
// error back. The four counters differ from one another, so that two swapped fields would fail the
// comparison.
dataplane::PeerSnapshot peer(std::string name, dataplane::SlotStatus status) {
    dataplane::PeerSnapshot p;
    p.name = std::move(name);
    p.id.fill(0xab);
    p.ipv4 = IpAddr::v4({100, 64, 0, 2});
    p.ipv6 = *IpAddr::parse("fd00::2");
    p.status = std::move(status);
    p.tx_packets = 1;
    p.tx_bytes = 2;
    p.rx_packets = 3;
    p.rx_bytes = 4;
    return p;
}

// The statistics differ from one another for the same reason as a peer's counters. The count of
// spurious congestion events is not set here, and the expected records hold 0 for it.
dataplane::PathReport direct_path() {
    dataplane::PathReport r;
    r.address.kind = dataplane::PathAddress::Kind::direct;
    r.address.socket = p2p::to_udp_endpoint(*SocketAddr::parse("192.0.2.7:4433"));
    r.stats.mtu = 1452;
    r.stats.cwnd = 12000;
    r.stats.sent_packets = 10;
    r.stats.lost_packets = 1;
    r.stats.congestion_events = 2;
    r.stats.black_holes_detected = 3;
    r.rtt = 1'000'123us;
    return r;
}

TEST(ReportsPeers, ConnectionStates) {
    const auto connected_no_path = dataplane::SlotConnected{std::nullopt, 2500ms, std::nullopt, true, false};
    // Durations are cut to whole milliseconds: 90'000'999'999 ns is reported as 90000. The 1200
    // that stands first here comes near the end of ipc::conn::Connected, so the two initializer
    // lists cannot be compared position by position.
    const auto connected = dataplane::SlotConnected{1200, 90'000'999'999ns, direct_path(), false, true};
    struct Case {
        const char* what;
        dataplane::SlotStatus status;
        ipc::ConnectionInfo want;
    };
    // The backoff row cuts in the same way, 3'999'999 us to 3999 ms, and carries its reason text
    // over unchanged. Without a path, both the path and the size stay absent instead of becoming
    // zeros.
    const Case cases[] = {
        {"idle", dataplane::SlotIdle{}, ipc::conn::Idle{}},
        {"dialing", dataplane::SlotDialing{}, ipc::conn::Dialing{}},
        {"backing off", dataplane::SlotBackoff{3'999'999us, "refused: removed"},
         ipc::conn::Backoff{3999, "refused: removed"}},
        {"connected without a path", connected_no_path,
         ipc::conn::Connected{true, 2500, std::nullopt, std::nullopt, false}},
        {"connected on a direct path", connected,
         ipc::conn::Connected{false, 90000,
                              ipc::PathInfo{ipc::PathKind::direct, "192.0.2.7:4433", 1000123,
                                            ipc::PathStats{1452, 12000, 10, 1, 2, 0, 3}},
                              1200, true}},
    };
    for (const auto& c : cases) {
        const auto infos = peer_infos_from({peer("gw", c.status)});
        ASSERT_EQ(infos.size(), 1u) << c.what;
        EXPECT_EQ(infos[0].connection, c.want) << c.what;
    }
}

TEST(ReportsPeers, RecordFieldsInTheEnginesOrder) {
    // The hex text of an id whose bytes are all 0xab, as peer() fills it.
    const std::string kAbs = "abababababababababababababababababababababababababababababababab";
    auto b = peer("b", dataplane::SlotIdle{});
    b.idle = 1'500'900us;
    auto a = peer("a", dataplane::SlotIdle{});
    a.ipv4.reset();
    // b goes in before a, so sorting by name would fail the checks below. Its idle time of
    // 1'500'900 us becomes 1500 ms, the last field of the record.
    const auto infos = peer_infos_from({b, a});
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0], (ipc::PeerInfo{"b", kAbs, IpAddr::v4({100, 64, 0, 2}), *IpAddr::parse("fd00::2"),
                                       ipc::conn::Idle{}, 1, 2, 3, 4, 1500}));
    EXPECT_EQ(infos[1].name, "a");
    EXPECT_EQ(infos[1].ipv4, std::nullopt);
    // peer() leaves idle unset, and that must stay absent: a 0 would read as activity just now.
    EXPECT_EQ(infos[1].last_activity_ms, std::nullopt);
}

// A path as the peers report and a ping's answer write it, for every kind of address and round
// trips at the edges.
TEST(ReportsPeers, PathTextForEachAddressKindAndRoundTrip) {
    auto relay = direct_path();
    // Starts from an empty address so that the direct path's socket does not linger in the copy;
    // the statistics stay, which lets the rows share one expected tail.
    relay.address = dataplane::PathAddress{};
    relay.address.kind = dataplane::PathAddress::Kind::relay;
    relay.address.text = "https://relay.example/";
    auto other = relay;
    other.address.kind = dataplane::PathAddress::Kind::other;
    other.address.text = "[fe80::1%eth0]:4433";
    struct Row {
        const char* what;
        dataplane::PathReport path;
        std::chrono::microseconds rtt;
        const char* json;
    };
    const std::string stats =
        R"("stats":{"mtu":1452,"cwnd":12000,"sent_packets":10,"lost_packets":1,"congestion_events":2,)"
        R"("spurious_congestion_events":0,"black_holes":3})";
    // A negative round trip is written as 0. The largest one, 2^63 - 1 microseconds, must come out
    // digit for digit, so a detour through a floating-point number or a narrower type would fail.
    const Row rows[] = {
        {"direct", direct_path(), 1'000'123us,
         R"({"kind":"direct","addr":"192.0.2.7:4433","rtt_us":1000123,)"},
        {"relay", relay, 999us, R"({"kind":"relay","addr":"https://relay.example/","rtt_us":999,)"},
        {"other", other, 0us, R"({"kind":"other","addr":"[fe80::1%eth0]:4433","rtt_us":0,)"},
        {"negative", direct_path(), -5us, R"({"kind":"direct","addr":"192.0.2.7:4433","rtt_us":0,)"},
        {"huge", direct_path(), std::chrono::microseconds::max(),
         R"({"kind":"direct","addr":"192.0.2.7:4433","rtt_us":9223372036854775807,)"},
    };
    for (auto row : rows) {
        row.path.rtt = row.rtt;
        // The row's text ends in a comma after rtt_us, so appending the statistics and one closing
        // brace gives the whole object.
        const std::string want = row.json + stats + "}";
        EXPECT_EQ(ipc::record_json(path_info_from(row.path)), want) << row.what;
    }
}

TEST(ReportsPeers, LookupErrorsPassThrough) {
    const Result<std::shared_ptr<dataplane::Engine>> none = std::unexpected(Error(std::string(kNoTunGate)));
    auto r = peers_request_reply(none);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().joined(), kNoTunGate);
}

}  // namespace
}  // namespace qv::daemon::core
