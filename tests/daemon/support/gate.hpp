#pragma once
// What the gate's tests share: short spellings for addresses and ids, network states built in
// one line, the gate's log captured, and a real engine over in-memory connections and a dialler
// that the test answers, all on one io_context that the tests run until nothing is ready.

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/async/signal.hpp"
#include "base/log.hpp"
#include "control/definition.hpp"
#include "control/support/control_values.hpp"
#include "daemon/gate/addresses.hpp"
#include "daemon/gate/state.hpp"
#include "daemon/support/stderr_capture.hpp"
#include "dataplane/engine.hpp"

namespace qv::daemon::gate::test {

using control::test::A;
using control::test::P;
using control::test::Ps;

// A node id whose first byte is `first`.
inline p2p::NodeId Id(std::uint8_t first) {
    p2p::NodeId id{};
    id[0] = first;
    id[31] = 0x5a;
    return id;
}

inline const control::NetworkId kNetwork = [] {
    control::NetworkId n;
    n.fill(0x42);
    return n;
}();

struct NodeSpec {
    NodeSpec(std::string name, std::uint8_t id, std::optional<std::string> ipv4 = std::nullopt,
             std::vector<std::string> routes = {})
        : name(std::move(name)), id(id), ipv4(std::move(ipv4)), routes(std::move(routes)) {}
    std::string name;
    std::uint8_t id = 0;
    std::optional<std::string> ipv4;
    std::vector<std::string> routes;
};

// A network state of pool 10.4.0.0/16 with the given members, in order.
inline control::Definition state_of(std::vector<NodeSpec> nodes, bool pool = true) {
    control::Definition d = control::definition_new(kNetwork);
    if (pool) d.pool = P("10.4.0.0/16");
    for (auto& n : nodes) {
        control::Node node;
        node.id = Id(n.id);
        node.name = n.name;
        if (n.ipv4) node.ipv4 = A(*n.ipv4);
        for (const auto& r : n.routes) node.routes.push_back(P(r));
        d.nodes.push_back(std::move(node));
    }
    return d;
}

// Records of the gate at `level` go to standard error while this lives; `text()` has them.
class CapturedLog : public daemon::testing::CapturedLog {
public:
    explicit CapturedLog(const char* level = "debug")
        : daemon::testing::CapturedLog(std::string("quorvanetd::tun_gate=") + level) {}
};

using daemon::testing::count_of;

class NullDevice : public dataplane::PacketDevice {
public:
    std::uint16_t mtu() const override { return 1280; }
    asio::awaitable<Result<std::size_t>> read_packet(std::span<std::uint8_t>) override {
        co_await never.wait();
        co_return std::unexpected(Error("closed"));
    }
    asio::awaitable<Status> write_packet(ByteView) override { co_return Status{}; }
    async::Signal never;
};

class FakeLink : public dataplane::DataLink {
public:
    explicit FakeLink(p2p::NodeId id) : id_(id) {}
    std::optional<std::size_t> max_datagram() const override { return 1200; }
    std::optional<dataplane::PathReport> path_report() const override { return std::nullopt; }
    const p2p::NodeId& remote_id() const override { return id_; }
    std::expected<void, dataplane::SendFailure> send(const proto::PacketBuffer&) override { return {}; }
    std::expected<void, dataplane::SendFailure> send_fragments(const proto::Fragments&) override {
        return {};
    }
    asio::awaitable<std::optional<proto::PacketBuffer>> receive() override {
        while (!end_) co_await ready.wait();
        co_return std::nullopt;
    }
    void close(std::uint64_t code, std::string_view reason) override {
        if (end_) return;
        end_ = dataplane::LinkEnd{false, code, std::string(reason)};
        ready.notify_all();
    }
    bool closed() const override { return end_.has_value(); }
    std::optional<dataplane::LinkEnd> end() const override { return end_; }
    void peer_closes() {
        end_ = dataplane::LinkEnd{true, 0, "closed by the peer: 0 \"bye\""};
        ready.notify_all();
    }
    async::Signal ready;

private:
    p2p::NodeId id_;
    std::optional<dataplane::LinkEnd> end_;
};

// Answers each peer's dials in the order the test gave them, waiting while it gave none.
class FakeDialer : public dataplane::Dialer {
public:
    using Outcome = std::expected<std::shared_ptr<dataplane::DataLink>, dataplane::DialFailure>;
    asio::awaitable<Outcome> dial(const dataplane::Peer& peer, const Bytes&, const std::vector<Bytes>&,
                                  const std::optional<p2p::TransportSettings>&,
                                  std::chrono::milliseconds) override {
        dials.push_back(peer.name);
        auto& queue = outcomes[peer.name];
        while (queue.empty()) co_await ready.wait();
        Outcome o = std::move(queue.front());
        queue.pop_front();
        co_return o;
    }
    std::vector<std::uint16_t> own_ports() const override { return {}; }
    void answer(const std::string& peer, Outcome o) {
        outcomes[peer].push_back(std::move(o));
        ready.notify_all();
    }
    void fail(const std::string& peer, std::string text) {
        answer(peer, std::unexpected(dataplane::DialFailure{false, std::move(text)}));
    }

    std::vector<std::string> dials;
    std::map<std::string, std::deque<Outcome>> outcomes;
    async::Signal ready;
};

// A gate's Choice over a real engine. Time is `now`, moved by the gate's sleeps, which record
// what they were asked for and return at once (on the context, so that others run between).
struct GateFixture : ::testing::Test {
    asio::io_context io;
    dataplane::MonoTime now = dataplane::MonoTime{} + std::chrono::hours(1);
    std::shared_ptr<FakeDialer> dialer = std::make_shared<FakeDialer>();
    std::shared_ptr<Choice> choice;
    std::vector<std::chrono::nanoseconds> sleeps;

    // The Choice of node `me` for `state`, with the engine's settings of a plan without routes.
    void make(const control::Definition& state, std::uint8_t me, Routing routing = {},
              Side side = Side::member(), std::optional<IpPrefix> ipv4 = std::nullopt) {
        choice = std::make_shared<Choice>();
        choice->me = Id(me);
        choice->side = side;
        choice->ipv4 = ipv4;
        choice->routing = std::move(routing);
        choice->tracked = multi_way_vias(choice->routing);
        choice->ex = io.get_executor();
        auto first = overlay_addresses(state, choice->me, side, ipv4, RoutePlan{}, {});
        if (!first) throw std::runtime_error(first.error().text());
        dataplane::EngineOptions o;
        o.label = Bytes{'q', 'v'};
        auto e = dataplane::Engine::create(io.get_executor(), dialer, std::make_shared<NullDevice>(),
                                           std::move(first->first), std::move(o), [this] { return now; });
        if (!e) throw std::runtime_error(e.error().joined());
        choice->engine = *e;
        choice->applied.state = state;
        choice->sleep = [this](std::chrono::nanoseconds d) -> asio::awaitable<void> {
            sleeps.push_back(d);
            now += std::chrono::duration_cast<dataplane::MonoTime::duration>(d);
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point{});
            co_await t.async_wait(asio::use_awaitable);
        };
    }
    void TearDown() override {
        if (choice) {
            {
                choice->trackers->set.stopped = true;
                for (auto& [id, t] : choice->trackers->set.each) t.abort();
                if (choice->trackers->set.follower) choice->trackers->set.follower->abort();
            }
            choice->states.close();
            if (choice->engine) choice->engine->stop();
        }
        settle();
    }
    void settle() {
        io.restart();
        while (io.poll() != 0) {
        }
    }
    std::shared_ptr<FakeLink> connect(std::uint8_t id) {
        auto l = std::make_shared<FakeLink>(Id(id));
        choice->engine->accept_connection(l);
        settle();
        return l;
    }
};

}  // namespace qv::daemon::gate::test
