/*
 * Lets a test drive an Engine step by step without a network. Packets enter through
 * FakeDevice::feed or EngineFixture::out and datagrams through FakeLink::deliver, while whatever
 * the engine emits stays in written and sent for the test to read. The fakes' coroutines loop on a
 * condition and wait on a Signal, so a call that changes the condition also notifies it. Notifying
 * runs nothing by itself: the work happens when settle polls the io_context, which out and connect
 * do themselves, while after feed, deliver, peer_closes or answer the test calls settle.
 */
#pragma once
// The engine's tests' stand-ins: an in-memory device, connections and dialler, and a fixture
// that runs the engine on one io_context until nothing is ready, with its clock moved by hand.

#include <deque>
#include <map>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "base/async/signal.hpp"
#include "dataplane/engine.hpp"
#include "dataplane/support/packets.hpp"
#include "dataplane/support/values.hpp"

namespace qv::dataplane::test {

class FakeDevice : public PacketDevice {
public:
    explicit FakeDevice(std::uint16_t mtu) : mtu_(mtu) {}
    std::uint16_t mtu() const override { return mtu_; }
    // Queued packets are handed over before the error, so with read_error set the read fails once
    // reads is empty. Setting read_error wakes no waiting reader; the test has to notify ready as
    // well.
    asio::awaitable<Result<std::size_t>> read_packet(std::span<std::uint8_t> buf) override {
        while (reads.empty() && !read_error) co_await ready.wait();
        if (reads.empty()) co_return std::unexpected(Error("device gone"));
        Bytes p = std::move(reads.front());
        reads.pop_front();
        // A packet longer than buf is cut to fit, and its tail is lost because the packet has
        // already left the queue.
        const std::size_t n = std::min(p.size(), buf.size());
        std::copy_n(p.begin(), n, buf.begin());
        co_return n;
    }
    // Every other packet fed is at hand without a wait, as the pieces of a super-packet are.
    std::optional<std::size_t> try_read_packet(std::span<std::uint8_t> buf) override {
        // tries moves only when a packet is queued, since the || stops at an empty queue. From 0,
        // the first such call makes it 1 and yields a packet; the second makes it 2 and returns
        // nothing although a packet is waiting, so the caller has to go on to read_packet for that
        // one.
        if (reads.empty() || ++tries % 2 == 0) return std::nullopt;
        Bytes p = std::move(reads.front());
        reads.pop_front();
        const std::size_t n = std::min(p.size(), buf.size());
        std::copy_n(p.begin(), n, buf.begin());
        return n;
    }
    std::size_t tries = 0;
    asio::awaitable<Status> write_packet(ByteView packet) override {
        // A fail_size of 0 turns the size check off; any other value refuses packets of exactly
        // that size, not larger ones. A refused packet does not appear in written.
        if (fail_writes || (fail_size && packet.size() == fail_size))
            co_return std::unexpected(Error("no buffer space"));
        written.emplace_back(packet.begin(), packet.end());
        co_return Status{};
    }
    asio::awaitable<std::optional<Error>> write_packets(std::span<const ByteView> packets,
                                                        std::span<bool> ok) override {
        // The size is noted before the writes run, so a batch counts even when its packets are
        // refused. The qualified call below runs the base class's version; an unqualified one
        // would call this override again without end.
        batches.push_back(packets.size());
        co_return co_await PacketDevice::write_packets(packets, ok);
    }
    void feed(Bytes p) {
        reads.push_back(std::move(p));
        ready.notify_all();
    }

    std::deque<Bytes> reads;
    std::vector<Bytes> written;
    std::vector<std::size_t> batches;  // packets per write_packets call
    bool read_error = false;
    bool fail_writes = false;
    std::size_t fail_size = 0;  // refuses packets of this size
    async::Signal ready;

private:
    std::uint16_t mtu_;
};

class FakeLink : public DataLink {
public:
    explicit FakeLink(p2p::NodeId id, std::optional<std::size_t> max = 1200) : id_(id), max_(max) {}
    std::optional<std::size_t> max_datagram() const override { return max_; }
    std::optional<PathReport> path_report() const override { return std::nullopt; }
    const p2p::NodeId& remote_id() const override { return id_; }
    std::expected<void, SendFailure> send(const proto::PacketBuffer& d) override {
        if (end_) return std::unexpected(SendFailure{false, "connection lost"});
        // When max_ is empty, max_datagram reports no limit but limit_without_max still applies,
        // so a test can have a send fail as too large without the engine having been told a size.
        // The limit itself fits: with 1200, a datagram of 1200 bytes goes out and one of 1201 is
        // refused.
        if (d.size() > max_.value_or(limit_without_max))
            return std::unexpected(SendFailure{true, "too large"});
        sent.push_back(d);
        return {};
    }
    // Stops at the first fragment that fails. Those before it stay in sent, and fragment_calls
    // counts only the sets that went out whole.
    std::expected<void, SendFailure> send_fragments(const proto::Fragments& fs) override {
        for (const auto& f : fs)
            if (auto r = send(f); !r) return r;
        ++fragment_calls;
        return {};
    }
    // Datagrams queued before the link ended are still handed out; an empty result means that the
    // queue is drained and the link is over.
    asio::awaitable<std::optional<proto::PacketBuffer>> receive() override {
        while (incoming.empty() && !end_) co_await ready.wait();
        if (incoming.empty()) co_return std::nullopt;
        auto d = std::move(incoming.front());
        incoming.pop_front();
        co_return d;
    }
    // What has arrived is taken without a wait, as from the endpoint.
    std::optional<proto::PacketBuffer> try_receive() override {
        if (incoming.empty()) return std::nullopt;
        auto d = std::move(incoming.front());
        incoming.pop_front();
        return d;
    }
    // Nothing here removes datagrams from sent, so once crowded the link stays so until the test
    // clears sent or changes crowded_after, and then notifies ready to release the waiters.
    bool crowded() const override { return crowded_after && sent.size() >= *crowded_after; }
    asio::awaitable<void> wait_for_room() override {
        // Counted before the condition is looked at, so a call that finds room and returns at once
        // counts too.
        ++room_waits;
        while (crowded() && !end_) co_await ready.wait();
    }
    void close(std::uint64_t code, std::string_view reason) override {
        // The first end stands: a close after peer_closes changes neither end_ nor closed_with.
        if (end_) return;
        closed_with = {code, std::string(reason)};
        end_ = LinkEnd{false, code, std::string(reason)};
        ready.notify_all();
    }
    bool closed() const override { return end_.has_value(); }
    asio::awaitable<std::optional<PathChange>> path_change(std::uint64_t seen) override {
        for (;;) {
            if (end_) co_return std::nullopt;
            // The generation is the index of the newest path. With two paths it is 1: a caller
            // that has seen 0 gets paths[1] at once, and one that has seen 1 waits. Paths added in
            // between are skipped, and a test that pushes to paths must notify ready itself.
            if (!paths.empty() && paths.size() - 1 != seen)
                co_return PathChange{paths.back(), paths.size() - 1};
            co_await ready.wait();
        }
    }
    std::optional<LinkEnd> end() const override { return end_; }

    void deliver(Bytes datagram) {
        incoming.push_back(proto::PacketBuffer::copy_of(datagram));
        ready.notify_all();
    }
    void peer_closes(std::uint64_t code, std::string reason) {
        // Leaves closed_with alone, so that field tells a close from our side apart from one by
        // the peer. Unlike close, this replaces an end that is already set.
        end_ = LinkEnd{true, code, fmt::format("closed by the peer: {} \"{}\"", code, reason)};
        ready.notify_all();
    }

    std::vector<proto::PacketBuffer> sent;
    std::deque<proto::PacketBuffer> incoming;
    std::optional<std::pair<std::uint64_t, std::string>> closed_with;
    std::vector<PathReport> paths;  // generation = index
    std::size_t fragment_calls = 0;
    std::size_t limit_without_max = 1200;
    std::optional<std::size_t> crowded_after;  // crowded once this many datagrams are sent
    std::size_t room_waits = 0;
    async::Signal ready;

private:
    p2p::NodeId id_;
    std::optional<std::size_t> max_;
    std::optional<LinkEnd> end_;
};

class FakeDialer : public Dialer {
public:
    using Outcome = std::expected<std::shared_ptr<DataLink>, DialFailure>;
    asio::awaitable<Outcome> dial(const Peer& peer, const Bytes& label, const std::vector<Bytes>&,
                                  const std::optional<p2p::TransportSettings>&,
                                  std::chrono::milliseconds limit) override {
        // The attempt is recorded before the wait, so a test can inspect a dial that is still
        // pending. Outcomes are handed out in the order they were queued, whichever peer is
        // dialled; with several dials waiting, those that wake to an empty queue wait again.
        dials.push_back(peer.name);
        labels.push_back(label);
        limits.push_back(limit);
        while (outcomes.empty()) co_await ready.wait();
        Outcome o = std::move(outcomes.front());
        outcomes.pop_front();
        co_return o;
    }
    std::vector<std::uint16_t> own_ports() const override { return {4433, 4434}; }
    void answer(Outcome o) {
        outcomes.push_back(std::move(o));
        ready.notify_all();
    }

    std::vector<std::string> dials;
    std::vector<Bytes> labels;
    std::vector<std::chrono::milliseconds> limits;
    std::deque<Outcome> outcomes;
    async::Signal ready;
};

inline const control::NetworkId network = [] {
    control::NetworkId n;
    n.fill(0x42);
    return n;
}();

// This node 10.4.0.7/16 fd00::50 (id 0x50); peers a (0x10, lower id than ours: we are not the
// lower), b (0x60) with a route to 192.168.5.0/24, c (0x70).
inline OverlaySettings settings(std::vector<std::string> names = {"a", "b", "c"}, bool peer_v6 = true) {
    LocalNode l;
    l.id = Id(0x50);
    l.ipv6 = A("fd00::50");
    l.ipv4 = P("10.4.0.7/16");
    std::vector<Peer> peers;
    for (const auto& n : names) {
        Peer p;
        p.name = n;
        if (n == "a") p.id = Id(0x10), p.ipv4 = A("10.4.0.8"), p.ipv6 = A("fd00::8");
        if (n == "b")
            p.id = Id(0x60), p.ipv4 = A("10.4.0.9"), p.ipv6 = A("fd00::9"), p.routes = {P("192.168.5.0/24")};
        if (n == "c") p.id = Id(0x70), p.ipv4 = A("10.4.0.10");
        // Drops the IPv6 addresses of a and b; c has none to begin with.
        if (!peer_v6) p.ipv6.reset();
        peers.push_back(std::move(p));
    }
    auto s = peer_table_build(network, l, std::move(peers));
    // Throws because gtest's ASSERT macros return without a value and so cannot be used in a
    // function that returns one.
    if (!s) throw std::runtime_error(s.error().text());
    return std::move(*s);
}

// A whole-packet datagram: the context byte 0, then the packet.
inline Bytes whole(const Bytes& packet) {
    Bytes d(packet.size() + 1, 0);
    std::copy(packet.begin(), packet.end(), d.begin() + 1);
    return d;
}

struct EngineFixture : ::testing::Test {
    asio::io_context io;
    MonoTime now = T(0);
    std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>(1500);
    std::shared_ptr<FakeDialer> dialer = std::make_shared<FakeDialer>();
    std::shared_ptr<Engine> engine;

    // SetUp has already built an engine with the defaults; a test that needs other options or
    // peers calls this again to replace it. The clock lambda reads now at each call, so assigning
    // to now moves the engine's time, and it holds this, so the engine must not use its clock
    // after the fixture is gone.
    void make(EngineOptions o = {}, OverlaySettings s = settings()) {
        if (o.label.empty()) o.label = Bytes{'q', 'v'};
        auto e = Engine::create(io.get_executor(), dialer, device, std::move(s), std::move(o),
                                [this] { return now; });
        ASSERT_TRUE(e) << e.error().joined();
        engine = *e;
    }
    void SetUp() override { make(); }
    void TearDown() override {
        // engine is null when make failed in its assertion. Settling after stop lets the
        // coroutines run on to their end while the device, the dialler and the clock still exist.
        if (engine) engine->stop();
        settle();
    }
    void settle() {
        // A poll that runs out of work leaves the io_context stopped, and a stopped one runs
        // nothing, hence the restart. The loop then polls until a pass runs no handler, because
        // one handler may make others ready. Timers that are not yet due are not waited for.
        io.restart();
        while (io.poll() != 0) {
        }
    }
    void out(const Bytes& packet) {
        auto b = proto::packet_datagram_allocate(packet.size());
        // The packet is copied in behind the first byte, which is the place of the context byte,
        // as in whole.
        std::copy(packet.begin(), packet.end(), b.data() + 1);
        asio::co_spawn(io, engine->outbound_packet(std::move(b)), asio::detached);
        settle();
    }
    std::shared_ptr<FakeLink> connect(const p2p::NodeId& id, std::optional<std::size_t> max = 1200) {
        auto l = std::make_shared<FakeLink>(id, max);
        engine->accept_connection(l);
        settle();
        return l;
    }
    std::map<std::string, std::uint64_t> counters() const {
        std::map<std::string, std::uint64_t> m;
        // Counters at zero are left out, so a test can compare the map with just the counts it
        // expects, and an unexpected one shows up as an extra entry.
        for (auto [name, v] : stats_counters(engine->stats))
            if (v != 0) m[std::string(name)] = v;
        return m;
    }
    Slot& slot(std::size_t i) { return *engine->view()->slots()[i]; }
};

}  // namespace qv::dataplane::test
