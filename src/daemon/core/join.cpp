/*
 * Joins a network from a ticket: it fetches the chain over the network's gossip topic from the
 * member the ticket names, and hands it to `join_by_chain`. `join_request` makes that member
 * reachable, `fetch_chain` subscribes to the topic, and `join_wait_run` feeds events and deadlines
 * to a `JoinWait`. `JoinWait` never suspends; its handlers return nothing to go on waiting, or a
 * result that ends the wait. The wait, its timer and the topic's reader share one strand and need
 * no lock. Whatever `join_request` changed in the admission is undone when a later step fails.
 */
#include "daemon/core/join.hpp"

#include <deque>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "control/gossip.hpp"
#include "control/network_id.hpp"
#include "daemon/core/handler.hpp"
#include "daemon/membership/admission.hpp"
#include "daemon/membership/membership.hpp"
#include "daemon/membership/service_topic.hpp"
#include "ipc/reports.hpp"
#include "p2p/socket_addr.hpp"

namespace qv::daemon::core {
namespace {

constexpr std::string_view kMembership = kMembershipTarget;

// The contact's address from the hints that apply to every member.
p2p::NodeAddr contact_address(const p2p::NodeId& contact, const std::vector<config::Hint>& hints) {
    p2p::NodeAddr addr{contact, {}, {}};
    // The first relay found wins, while the direct addresses add up: two "*" hints, one with relay
    // A and one address, the next with relay B and two, give relay A and three addresses. Hints
    // under other names are skipped.
    for (const auto& h : hints) {
        if (h.name != "*") continue;
        if (h.relay && !addr.relay_url) addr.relay_url = (*h.relay)->href();
        for (const auto& direct : h.direct) addr.direct.push_back(p2p::to_udp_endpoint(direct));
    }
    return addr;
}

}  // namespace

Error msg_no_chain_listing_this_node(const p2p::NodeId& me, const p2p::NodeId& contact) {
    return Error(fmt::format(
        "no chain listing this node ({}) from member {} in time; the owner must add this node first",
        to_hex(me), short_id(contact)));
}

Error msg_member_not_reached(const p2p::NodeId& contact, const std::optional<std::string>& cause) {
    return Error(fmt::format(
        "could not reach member {} in time to ask it for the chain: {}; this node finds the member through a "
        "relay and lookup service that both use ([endpoint] relays and lookup), through `mdns = true` on "
        "one local network, or through a [[hint]] with the member's address",
        short_id(contact), cause ? escape_controls(*cause) : std::string("it did not answer")));
}

JoinWait::JoinWait(control::JoinTicket ticket, crypto::SecretKey key, std::shared_ptr<const Clock> clock,
                   std::string software, std::uint64_t uptime_secs, DialFailure dial_failure)
    : ticket_(ticket),
      key_(std::move(key)),
      clock_(std::move(clock)),
      software_(std::move(software)),
      uptime_secs_(uptime_secs),
      dial_failure_(std::move(dial_failure)) {}

// Must run before the other calls, since it sets both deadlines. Neighbours the topic already has
// produce no further event here, so they are taken over now and count as reached.
void JoinWait::start(const GossipTopic& topic) {
    const Instant now = clock_->now();
    for (const auto& id : topic.neighbors()) neighbors_.insert(id);
    reached_ = !neighbors_.empty();
    // Due at once, so the first `handle_due` announces without waiting an interval.
    announce_at_ = now;
    limit_ = saturating_add(now, kJoinLimit);
}

Instant JoinWait::next_deadline() const { return std::min(announce_at_, limit_); }

// Ends the wait with an error at the limit, and before that sends the periodic announcement. It
// never yields a chain; that comes from `handle_event`.
std::optional<Result<control::Chain>> JoinWait::handle_due(GossipTopic& topic) {
    const Instant now = clock_->now();
    if (now >= limit_) {
        // Saying the owner must add this node would send the user the wrong way when the
        // member was never reached at all.
        if (!reached_)
            return std::unexpected(
                msg_member_not_reached(ticket_.contact,
                                       dial_failure_ ? dial_failure_(ticket_.contact) : std::nullopt));
        return std::unexpected(msg_no_chain_listing_this_node(key_.public_key(), ticket_.contact));
    }
    if (now < announce_at_) return std::nullopt;
    // Moved on before the steps that can fail. If a failed signing left the old time in place,
    // `next_deadline` would stay in the past and the loop would spin.
    announce_at_ = saturating_add(now, kJoinAnnounceEvery);
    // A broadcast would reach nobody, so this turn reports why the member cannot be reached. The
    // next neighbour to come up makes an announcement due at once.
    if (neighbors_.empty()) {
        tell_unreached();
        return std::nullopt;
    }
    // `limit_ - kJoinLimit` is the moment `start` ran. With 100 seconds of uptime then and 7.9
    // seconds passed since, the announcement says 107, as the cast drops the fraction.
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - (limit_ - kJoinLimit));
    // The locator tells the neighbours how far the held chain goes; it is empty until the first
    // blocks have been accepted.
    control::Announce a{chain_ ? chain_->locator() : std::vector<control::HeadRef>{}, software_,
                        uptime_secs_ + static_cast<std::uint64_t>(std::max<std::int64_t>(since.count(), 0))};
    control::GossipMessage m{ticket_.network, key_.public_key(), clock_->wall_ms(), std::move(a)};
    auto signed_message = control::sign_gossip_message(m, key_);
    if (!signed_message) {
        log::debug(kMembership, "cannot sign the announcement while joining",
                   {log::field("err", signed_message.error().to_string())});
        return std::nullopt;
    }
    // A failed broadcast does not end the join: the next announcement is already scheduled and
    // tries again.
    if (auto sent = topic.broadcast(std::move(*signed_message)); !sent)
        log::debug(kMembership, "gossip error while joining", {log::field("err", sent.error().joined())});
    return std::nullopt;
}

void JoinWait::tell_unreached() {
    if (!dial_failure_) return;
    auto cause = dial_failure_(ticket_.contact);
    // Compared with the last cause told, so a repeated one is logged once: causes A, A, B, A give
    // the three lines A, B, A.
    if (!cause || cause == told_cause_) return;
    told_cause_ = cause;
    log::info(kMembership, "cannot reach the member named by the join ticket yet",
              {log::field("member", short_id(ticket_.contact)), log::field("reason", *cause)});
}

std::optional<Result<control::Chain>> JoinWait::handle_event(const TopicEvent& event) {
    if (const auto* up = std::get_if<topic::NeighborUp>(&event)) {
        neighbors_.insert(up->id);
        // Stays true when the neighbour goes down again: at the limit it selects the message about
        // the missing listing over the one about an unreached member.
        reached_ = true;
        // Makes an announcement due, which `join_wait_run` sends through `handle_due` once the
        // queued events are handled; the new neighbour need not wait for the next interval.
        announce_at_ = clock_->now();
    } else if (const auto* down = std::get_if<topic::NeighborDown>(&event)) {
        neighbors_.erase(down->id);
        log::debug(kMembership, "gossip while joining", {log::field("event", event_text(event))});
    } else if (const auto* err = std::get_if<topic::Error>(&event)) {
        log::debug(kMembership, "gossip error while joining", {log::field("err", err->text)});
    } else if (std::holds_alternative<topic::End>(event)) {
        // No further event can come after the end, so waiting for the limit would be pointless.
        return std::unexpected(Error("the gossip topic closed"));
    } else if (const auto* r = std::get_if<topic::Received>(&event)) {
        auto read = control::read_gossip_message(r->content);
        // Unreadable messages and those labelled with another network are dropped without ending
        // the wait.
        if (!read || read->message.network != ticket_.network) return std::nullopt;
        // `handle_blocks` reads the first block unconditionally, so an empty list must not get
        // through.
        if (const auto* b = std::get_if<control::Blocks>(&read->message.payload); b && !b->blocks.empty())
            return handle_blocks(*b);
    } else {
        log::debug(kMembership, "gossip while joining", {log::field("event", event_text(event))});
    }
    return std::nullopt;
}

std::optional<Result<control::Chain>> JoinWait::handle_blocks(const control::Blocks& b) {
    if (!chain_) {
        // The message's network id is only a label the sender chose: the chain must be the one
        // the ticket's owner started, or a neighbour could make this node join another network.
        const control::Block& first = b.blocks.front().block;
        if (first.height == 0 && (first.network != ticket_.network || first.signer != ticket_.network)) {
            log::debug(kMembership, "refused blocks while joining",
                       {log::field("err",
                                   fmt::format("the genesis block is of network {}, the ticket's is {}",
                                               control::network_id_to_text(first.network),
                                               control::network_id_to_text(ticket_.network)))});
            return std::nullopt;
        }
        auto built = control::Chain::from_blocks(b.blocks);
        // `chain_` stays empty after a refusal, so the next message with blocks can start the
        // chain afresh.
        if (!built) {
            log::debug(kMembership, "refused blocks while joining",
                       {log::field("err", control::to_string(built.error()))});
            return std::nullopt;
        }
        chain_ = std::move(*built);
    } else if (auto merged = chain_->merge_blocks(b.blocks); !merged) {
        log::debug(kMembership, "refused blocks while joining",
                   {log::field("err", control::to_string(merged.error()))});
    }
    // Being listed is not enough while the chain is behind the head sent along, since a later
    // block may change the definition. Holding height 5 with a head at 8, the wait goes on even if
    // this node is listed at 5.
    if (chain_->height() >= b.head.height &&
        control::definition_node_by_id(chain_->state(), key_.public_key()) != nullptr)
        return *chain_;
    // Not yet: a fresh announcement with what is held asks for the rest.
    announce_at_ = clock_->now();
    return std::nullopt;
}

asio::awaitable<Result<control::Chain>> join_wait_run(JoinWait& wait, std::shared_ptr<GossipTopic> topic) {
    // Held on the heap and shared with the reader, which may still be suspended in `next_event`
    // when this coroutine has returned and its frame is gone.
    struct Shared {
        std::deque<TopicEvent> events;
        bool woken = false;
        bool done = false;
    };
    const auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex);
    auto shared = std::make_shared<Shared>();
    // The reader ends with the topic's events, which end when the subscription is quit.
    asio::co_spawn(
        ex,
        [topic, shared, timer]() -> asio::awaitable<void> {
            for (;;) {
                TopicEvent e = co_await topic->next_event();
                // Set once the wait has its result: the reader then drops the event it was waiting
                // for and ends.
                if (shared->done) co_return;
                // Tested before the event is moved into the queue, after which `e` can no longer
                // be asked.
                const bool end = std::holds_alternative<topic::End>(e);
                shared->events.push_back(std::move(e));
                shared->woken = true;
                timer->cancel();
                if (end) co_return;
            }
        },
        asio::detached);
    wait.start(*topic);
    for (;;) {
        // Events go before deadlines, so a chain already queued when the limit passes still wins
        // over the timeout. Several queued events also lead to one announcement, made with all
        // that they brought.
        while (!shared->events.empty()) {
            TopicEvent e = std::move(shared->events.front());
            shared->events.pop_front();
            if (auto out = wait.handle_event(e)) {
                shared->done = true;
                co_return std::move(*out);
            }
        }
        if (auto out = wait.handle_due(*topic)) {
            shared->done = true;
            co_return std::move(*out);
        }
        // Cancelling the timer wakes only a wait already begun. An event that came before it
        // leaves this flag set, and the loop goes round once more instead of sleeping.
        if (shared->woken) {
            shared->woken = false;
            continue;
        }
        timer->expires_at(wait.next_deadline());
        asio::error_code ec;
        // A cancelled timer is the normal wake-up for an event, so its error goes into `ec`, which
        // nobody reads, instead of being thrown.
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        shared->woken = false;
    }
}

namespace {

// Subscribes with the contact as the only bootstrap peer, waits, and quits the subscription
// whatever the outcome. A task of the endpoint's strand.
// In an optional: a task's result must have a default value.
asio::awaitable<std::optional<Result<control::Chain>>> fetch_chain(Node& d, control::JoinTicket ticket) {
    auto service = d.gossip->service;
    if (!service)
        co_return std::unexpected(
            Error("the gossip service has shut down").context("joining the network's gossip topic"));
    const auto id = control::gossip_topic(ticket.network);
    auto sub = service->subscribe(id, {ticket.contact});
    if (!sub) co_return std::unexpected(std::move(sub).error().context("joining the network's gossip topic"));
    auto topic = std::make_shared<ServiceTopic>(service, id, std::move(*sub), d.net,
                                                service->settings().max_message_size);
    // Quit here, on the strand, before the task ends: entering subscribes anew (with every other
    // member as bootstrap peer) as soon as it has, and a subscription left behind would make
    // that and every later join fail.
    struct Quit {
        std::weak_ptr<gossip::Gossip> service;
        gossip::TopicId id;
        ~Quit() {
            // Quitting also ends the topic's events, which lets the reader started by
            // `join_wait_run` finish. The guard is made after subscribing has succeeded, so a
            // failed subscription quits nothing.
            if (auto s = service.lock()) s->quit(id);
        }
    } quit{service, id};
    const auto uptime =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - d.started);
    // On the endpoint's strand, where its dial records are read.
    std::weak_ptr<p2p::Endpoint> endpoint = d.endpoint;
    // Holds the endpoint weakly, so a waiting join does not keep it alive. Once it is gone there
    // is no cause to give, and the message falls back to "it did not answer".
    DialFailure dial_failure = [endpoint](const p2p::NodeId& id) -> std::optional<std::string> {
        auto e = endpoint.lock();
        return e ? e->dial_failure(id) : std::nullopt;
    };
    JoinWait wait(ticket, d.key, std::make_shared<SystemClock>(), software_text(),
                  static_cast<std::uint64_t>(std::max<std::int64_t>(uptime.count(), 0)),
                  std::move(dial_failure));
    // `wait` is passed by reference and lives in this frame, so it must be awaited here and not
    // returned as a task.
    co_return co_await join_wait_run(wait, topic);
}

// After a failed join the node is in no network: nobody is admitted, and the addresses the join
// put into the endpoint's address book are gone.
void join_undo(Node& d) {
    connections_close_removed(*d.admission);
    endpoint_lookup_add_members(*d.admission, {});
}

}  // namespace

asio::awaitable<Result<ipc::JoinInfo>> join_request(Node& d, std::string ticket_text) {
    const auto config = d.current_config();
    if (config->access && config->access->network)
        co_return fail(
            "this node attaches to network {} as a customer ([access] in its configuration): a node attaches "
            "or is a member",
            control::network_id_to_text(*config->access->network));
    const auto ticket = control::join_ticket_parse(ticket_text);
    if (!ticket) co_return std::unexpected(ticket.error().to_error());
    if (auto current = d.network.get().value) {
        // Repeating a join for the network already in place succeeds and reports the membership as
        // it stands; a ticket for another network is refused.
        if (current->network == ticket->network && current->membership)
            co_return ipc::join_info_build(d.key.public_key(), current->membership->chain_blocks().state());
        co_return fail("already in network {}", control::network_id_to_text(current->network));
    }

    auto contact = contact_address(ticket->contact, config->hint);
    std::vector<p2p::NodeAddr> addrs;
    // A contact without relay or direct address adds nothing to the book; finding it is then left
    // to the endpoint's own lookup.
    if (contact.relay_url || !contact.direct.empty()) addrs.push_back(std::move(contact));
    if (!d.admission->lookup() && d.endpoint)
        d.admission->attach(std::shared_ptr<p2p::AddressBook>(d.endpoint, &d.endpoint->address_book()),
                            d.net);
    endpoint_lookup_add_members(*d.admission, addrs);
    connections_close_unlisted(*d.admission, ticket->contact, Role::Member);

    // A task of the endpoint's strand, so that its timer, its topic reader and the service's
    // calls all run there.
    auto fetched = co_await asio::co_spawn(d.net, fetch_chain(d, *ticket), asio::use_awaitable);
    // Each way out of `fetch_chain` returns a value or an error, so the optional is filled here;
    // its empty state serves the task's default value.
    Result<control::Chain> chain = std::move(*fetched);
    if (!chain) {
        join_undo(d);
        co_return std::unexpected(std::move(chain).error());
    }
    auto joined = co_await join_by_chain(d, std::move(*chain));
    // `join_by_chain` takes back what it stored itself; the admission and the addresses were set
    // up here, so they are undone here.
    if (!joined) {
        join_undo(d);
        co_return std::unexpected(std::move(joined).error());
    }
    co_return joined;
}

}  // namespace qv::daemon::core
