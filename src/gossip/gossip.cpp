// The service's glue: creating it, taking connections, subscribing and quitting, and the
// subscriber's receiver and joins. A link's stream is in link.cpp, the peer views in view.cpp,
// the flooding in broadcast.cpp.

#include "gossip/gossip.hpp"

#include <utility>

#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/hex.hpp"
#include "gossip/link.hpp"
#include "gossip/service.hpp"
#include "gossip/view.hpp"

namespace qv::gossip {

Bytes alpn() { return Bytes(kAlpn.begin(), kAlpn.end()); }

// An event that is none of the three tested kinds is reported as Lagged, so a new kind of event
// needs its own branch here.
std::string event_text(const Event& e) {
    if (auto* u = std::get_if<NeighborUp>(&e)) return fmt::format("NeighborUp({})", short_id(u->id));
    if (auto* d = std::get_if<NeighborDown>(&e)) return fmt::format("NeighborDown({})", short_id(d->id));
    if (auto* r = std::get_if<Received>(&e))
        return fmt::format("Received({} bytes from {})", r->content.size(), short_id(r->delivered_from));
    return "Lagged";
}

Sender::Sender(std::weak_ptr<detail::Topic> topic) : topic_(std::move(topic)) {}

// Marks the peers as pinned and due now, then wakes those waiting on the topic; it returns before
// any peer has joined. An empty list still sends the wake.
Status Sender::join_peers(std::vector<p2p::NodeId> ids) {
    auto t = topic_.lock();
    // The topic is held weakly, so a Sender does not keep it alive; a topic or service that is
    // gone counts as shut down.
    auto svc = t ? t->service.lock() : nullptr;
    if (!svc || !svc->open) return fail("the gossip service has shut down");
    if (!t->open) return fail("the gossip topic was quit");
    const auto now = svc->clock->now();
    for (auto& id : ids) {
        if (id == svc->me) continue;
        // Creates the entry for a peer not yet known; for a known one it brings the next try
        // forward to now.
        auto& k = t->known[id];
        k.pinned = true;
        k.next_try = now;
        t->asked.insert(id);
    }
    t->wake.notify_all();
    return Status{};
}

Receiver::Receiver(std::shared_ptr<detail::Topic> topic) : topic_(std::move(topic)) {}
Receiver::~Receiver() = default;

// Gives the next event, waits while there is none, and ends with nullopt once the topic has ended.
asio::awaitable<std::optional<Result<Event>>> Receiver::next() {
    auto t = topic_;
    for (;;) {
        auto cs = co_await asio::this_coro::cancellation_state;
        // Tested before the pop on each pass, so a cancelled read does not take an event and lose
        // it.
        if (cs.cancelled() != asio::cancellation_type::none)
            throw asio::system_error(asio::error::operation_aborted);
        if (auto e = t->events.pop()) co_return std::optional<Result<Event>>(std::move(*e));
        // Looked at only when the queue is empty, so events queued before the end are still
        // delivered.
        if (t->ended) co_return std::nullopt;
        // A wake carries no event itself, so the loop goes back to look at the queue and the end
        // flag.
        co_await t->events_sig.wait();
    }
}

// A copy of the ids at this moment; it does not follow later changes.
std::vector<p2p::NodeId> Receiver::neighbors() const {
    std::vector<p2p::NodeId> out;
    for (auto& [id, l] : topic_->active) out.push_back(id);
    return out;
}

Gossip::Gossip(std::shared_ptr<detail::Service> service) : service_(std::move(service)) {}

Gossip::~Gossip() { shutdown(); }

Result<std::shared_ptr<Gossip>> Gossip::create(std::shared_ptr<p2p::Endpoint> endpoint, Settings settings,
                                               std::shared_ptr<const Clock> clock) {
    if (!endpoint) return fail("the gossip service needs an endpoint");
    QV_TRY_VOID(settings.check());
    auto svc = std::make_shared<detail::Service>();
    // The id is read before the endpoint is moved into the service on the next line.
    svc->me = endpoint->id();
    svc->endpoint = std::move(endpoint);
    svc->settings = settings;
    // A null clock means the system clock.
    svc->clock = clock ? std::move(clock) : system_clock();
    return std::make_shared<Gossip>(std::move(svc));
}

const Settings& Gossip::settings() const { return service_->settings; }

// Hands a gossip connection to the service. After shutdown the connection is closed here, whereas
// one of another protocol is refused without being closed.
asio::awaitable<Status> Gossip::handle_connection(std::shared_ptr<p2p::Connection> conn) {
    auto svc = service_;
    if (!conn) co_return fail("no connection");
    if (!svc->open) {
        conn->close(0, "gossip shut down");
        co_return fail("the gossip service has shut down");
    }
    if (conn->alpn() != alpn()) co_return fail("not a gossip connection");
    detail::register_conn(svc, std::move(conn));
    co_return Status{};
}

// One subscription per topic: a second fails until quit has removed the first. The bootstrap peers
// are pinned before the upkeep is spawned, so its first pass can find them, and this node's own id
// is skipped.
Result<Subscription> Gossip::subscribe(const TopicId& topic, std::vector<p2p::NodeId> bootstrap) {
    auto& svc = service_;
    if (!svc->open) return fail("the gossip service has shut down");
    if (svc->topics.contains(topic)) return fail("already subscribed to this gossip topic");
    auto t = std::make_shared<detail::Topic>(topic, svc, svc->settings);
    for (auto& id : bootstrap)
        if (id != svc->me) t->known[id].pinned = true;
    svc->topics.emplace(topic, t);
    detail::spawn(svc, detail::upkeep(svc, t));
    return Subscription{Sender(t), Receiver(t)};
}

void Gossip::quit(const TopicId& topic) {
    auto it = service_->topics.find(topic);
    if (it == service_->topics.end()) return;
    // This copy keeps the topic alive through the erase, for quit_topic below. An unknown topic
    // was ignored above, so quitting twice does no harm.
    auto t = it->second;
    service_->topics.erase(it);
    detail::quit_topic(t);
}

// Runs its steps once; the destructor calls it again after an explicit shutdown, and that call
// returns at the open test.
void Gossip::shutdown() {
    auto svc = service_;
    if (!svc->open) return;
    // Cleared first, so that anything the teardown sets off already finds the service shut.
    svc->open = false;
    // The maps are moved to locals before the loops, so a change to the service's own maps during
    // teardown cannot disturb the iteration.
    auto topics = std::move(svc->topics);
    svc->topics.clear();
    for (auto& [id, t] : topics) detail::quit_topic(t);
    auto conns = std::move(svc->conns);
    svc->conns.clear();
    for (auto& [id, e] : conns) {
        // Marked before the close, so that whatever the close sets off finds the entry already
        // dead.
        e->dead = true;
        e->conn->close(0, "gossip shut down");
    }
}

}  // namespace qv::gossip
