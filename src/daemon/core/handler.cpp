/*
 * Turns each request of the local API into one reply, and carries out entering and leaving a
 * network. A request goes from `handle` through the node's `ask_task` into `dispatch`, which tests
 * the privilege and then visits the matching answer. The network's state is read through shared
 * pointers, so a network being left stays alive under a reader. Join, publish and leave hold the
 * node's change lock while they work, because `join_by_chain` and `leave_network` suspend between
 * steps that belong together. `join_by_chain` ends both ways in: a ticket and a published chain.
 */
#include "daemon/core/handler.hpp"

#include <map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/clock.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "control/chain_text.hpp"
#include "control/network_id.hpp"
#include "daemon/core/join.hpp"
#include "daemon/core/network.hpp"
#include "daemon/core/ping.hpp"
#include "daemon/core/reload.hpp"
#include "daemon/core/reports_links.hpp"
#include "daemon/core/reports_peers.hpp"
#include "daemon/core/reports_route.hpp"
#include "daemon/core/status.hpp"
#include "daemon/customer/report.hpp"
#include "daemon/customer/startup.hpp"
#include "daemon/gate/access_gate.hpp"
#include "daemon/gate/gate.hpp"
#include "daemon/kernel/restart_mark.hpp"
#include "daemon/sets/network.hpp"
#include "ipc/reports.hpp"
#include "p2p/socket_addr.hpp"

namespace qv::daemon::core {
namespace {

constexpr std::string_view kDaemonTarget = "quorvanetd::daemon";

// `joined` stays empty here. `publish` fills it in when the blocks made this node join, so a reply
// without it means that they went to the chain already in place.
ipc::PublishInfo head_of(const control::Chain& chain) {
    const auto head = control::chain_head(chain);
    return ipc::PublishInfo{.height = head.height, .hash = to_hex(head.hash), .joined = std::nullopt};
}

// The next stop is a planned restart: a gate stopping within the window keeps what fails closed,
// which is there when this daemon carries a default route through the overlay.
ipc::Reply restarting(const Node& d) {
    restart_mark_deadline();
    const bool fails_closed = daemon_has_default_route(d);
    log::info(kDaemonTarget, "the next stop, within a minute, is a restart: what fails closed stays",
              {log::field("fails_closed", fails_closed)});
    return ipc::RestartingInfo{.fails_closed = fails_closed,
                               .lapse_ms = static_cast<std::uint64_t>(kRestartWindow.count())};
}

}  // namespace

Result<std::shared_ptr<const CurrentNetwork>> current_network(const Node& d) {
    // Tested before the slot, so that a customer node gets its own reason and not the advice to
    // join with a ticket.
    if (d.customer_gate) {
        const auto config = d.current_config();
        // The id comes from the configuration, as this role has no chain to take it from; without
        // an id there the message says "(unknown)".
        const std::string network = config->access && config->access->network
                                        ? control::network_id_to_text(*config->access->network)
                                        : std::string("(unknown)");
        return fail(
            "this node is in no network: it attaches to network {}'s routers as a customer, and holds no chain "
            "(ADR 0034)",
            network);
    }
    // The result shares ownership of the network: a caller may go on using it across a suspension
    // even when `leave_network` empties the slot meanwhile.
    auto current = d.network.get().value;
    if (!current) return std::unexpected(Error(std::string(kNotInANetwork)));
    return current;
}

Result<std::shared_ptr<Membership>> require_network(const Node& d) {
    QV_TRY(auto current, current_network(d));
    // A network may be in place without a membership; callers get the same error as for no
    // network, and so never a null pointer.
    if (!current->membership) return std::unexpected(Error(std::string(kNotInANetwork)));
    return current->membership;
}

Handler::Handler(std::shared_ptr<Node> d) : d_(std::move(d)) {
    // An existing lock is kept, since others may already queue on it: a second lock would let two
    // changes of the same node run at once.
    if (!d_->change_lock) d_->change_lock = std::make_shared<ChangeLock>(d_->net);
}

Result<ipc::Reply> chain_request_reply(const Result<std::shared_ptr<Membership>>& membership) {
    // The lookup's result comes in whole, so the caller can pass `require_network` straight on and
    // its error becomes the reply.
    if (!membership) return std::unexpected(membership.error());
    const auto chain = (*membership)->chain_blocks();
    return ipc::ChainReply{control::chain_to_text(chain.blocks())};
}

Result<ipc::Reply> members_report(const Node& d) {
    QV_TRY(auto membership, require_network(d));
    // Definition and announcements are copied out within one `with_state` call, so both describe
    // the same moment and the report is built from copies afterwards.
    auto [definition, heard] = membership->with_state([](const MembershipState& s) {
        std::map<control::NodeId, ipc::Heard> heard;
        for (const auto& [id, entry] : s.announcements) {
            // The height is that of the locator's first entry: a locator starting at height 12
            // reports 12. A node still joining announces an empty locator while it holds no chain,
            // which reports no height instead of 0.
            ipc::Heard h{.software = entry.announce.software,
                         .height = entry.announce.locator.empty()
                                       ? std::nullopt
                                       : std::optional<std::uint64_t>(entry.announce.locator.front().height),
                         .uptime_secs = entry.announce.uptime_secs,
                         .arrived = entry.stored};
            heard.emplace(id, std::move(h));
        }
        return std::pair(s.chain.state(), std::move(heard));
    });
    return ipc::members_info(definition, membership->me(), heard, membership->now());
}

asio::awaitable<api::HandlerResult> Handler::handle(ipc::Request request, bool privileged) {
    // Calling `dispatch` runs nothing yet, since an asio awaitable starts when it is awaited; the
    // privilege test and the answer therefore both run where `ask_task` runs them.
    auto work = dispatch(std::move(request), privileged);
    auto reply = co_await d_->ask_task(std::move(work));
    // The API carries errors as plain text, so the error with its contexts is flattened into one
    // string here.
    if (!reply) co_return std::unexpected(reply.error().joined());
    co_return std::move(*reply);
}

asio::awaitable<Result<ipc::Reply>> Handler::dispatch(ipc::Request request, bool privileged) {
    // Tested before anything is read, locked or changed.
    if (!privileged && ipc::request_needs_privilege(request))
        co_return std::unexpected(Error(std::string(ipc::kNeedsPrivilege)));
    const Node& d = *d_;
    using Answer = asio::awaitable<Result<ipc::Reply>>;
    // Each request's answer; the visit below runs it to its end while this set lives.
    const overloaded answer{
        [&](ipc::req::Status) { return status(); },
        // The peers' connections belong to the owner, where every request is answered.
        [&](ipc::req::Peers) -> Answer { co_return peers_request_reply(current_tun_engine(d)); },
        [&](ipc::req::Ping ping) -> Answer {
            auto pong = co_await ping_request(d, std::move(ping.peer), ping.timeout_ms);
            if (!pong) co_return std::unexpected(std::move(pong).error());
            co_return ipc::Reply(std::move(*pong));
        },
        [&](ipc::req::Reload) { return reload(); },
        [&](ipc::req::Join join) -> Answer {
            // `held` lives to the end of the answer, so the lock also covers the wait for the
            // chain: a publish or leave arriving meanwhile queues until the join has succeeded or
            // failed.
            auto held = co_await d_->change_lock->lock();
            auto joined = co_await join_request(*d_, std::move(join.ticket));
            if (!joined) co_return std::unexpected(std::move(joined).error());
            co_return ipc::Reply(std::move(*joined));
        },
        [&](ipc::req::Publish p) { return publish(std::move(p.chain), privileged); },
        [&](ipc::req::Chain) -> Answer { co_return chain_request_reply(require_network(d)); },
        [&](ipc::req::Members) -> Answer { co_return members_report(d); },
        [&](ipc::req::Links) -> Answer { co_return links_request_reply(require_network(d)); },
        [&](ipc::req::Route route) -> Answer {
            co_return route_report(current_tun_engine(d), current_route_source(d), route.address);
        },
        [&](ipc::req::Leave) -> Answer {
            // Taken before the slot is read in `leave_network`, so a leave behind a running join
            // sees the network which that join entered.
            auto held = co_await d_->change_lock->lock();
            auto left = co_await leave_network(*d_);
            if (!left) co_return std::unexpected(std::move(left).error());
            co_return ipc::Reply(std::move(*left));
        },
        [&](ipc::req::Customers) -> Answer {
            auto current = current_network(d);
            if (!current) co_return std::unexpected(current.error());
            // A missing access gate is an error and not an empty list, so that a router without
            // customers can be told from a node that serves none.
            if (!(*current)->access_gate)
                co_return std::unexpected(Error(
                    "this node serves no access ([access] serve = true is a router's): it has no customers"));
            // The access side's engine belongs to the owner, where every request is answered.
            co_return ipc::Reply(ipc::CustomersInfo{to_hex((*current)->network),
                                                    peer_infos_from((*current)->access_gate->customers())});
        },
        [&](ipc::req::Restarting) -> Answer { co_return restarting(d); },
    };
    co_return co_await std::visit(answer, std::move(request));
}

asio::awaitable<Result<ipc::Reply>> Handler::status() {
    StatusInputs in;
    const auto current = d_->network.get().value;
    auto engine = current && current->gate ? current->gate->engine : nullptr;
    // The customer's gate supplies the engine when no network is in place; if neither has one,
    // `engine` stays null and the peers are left out.
    if (!current && d_->customer && d_->customer->gate) engine = d_->customer->gate->engine;
    // The endpoint's sockets and address, and the connections of the gate's peers, belong to the
    // owner, where every request is answered.
    if (d_->endpoint) {
        // Without an endpoint the sockets, relays and network report keep their defaults, and the
        // status is still answered.
        for (const auto& s : d_->endpoint->bound_sockets()) in.sockets.push_back(p2p::to_socket_addr(s));
        if (auto relay = d_->endpoint->node_addr().relay_url) in.relays.push_back(std::move(*relay));
        in.net = d_->endpoint->net_report();
    }
    if (engine) in.gate_peers = engine->peer_snapshots();
    if (!current && d_->customer) {
        // The choice and the renewal status belong to the gate's executor.
        const auto role = d_->customer;
        // Without a gate or a choice there is no executor of the gate's to go to, so the owner's
        // is used. The lambda may capture by reference because this coroutine stays suspended
        // until it has run.
        const auto ex = role->gate && role->gate->choice ? role->gate->choice->ex : d_->net;
        in.access = co_await async::run_on(ex, [&] {
            return ipc::AccessInfo(customer::access_attached_info(*role, system_clock()->wall_ms()));
        });
    }
    // A router's access side belongs to the owner too.
    if (current && current->access_gate)
        in.access =
            co_await async::run_on(d_->net, [&] { return ipc::AccessInfo(current->access_gate->serving()); });
    // Read after the awaits above, so the time spent waiting for another executor is counted.
    in.now = std::chrono::steady_clock::now();
    co_return ipc::Reply(status_reply_build(*d_, in));
}

asio::awaitable<Result<ipc::Reply>> Handler::reload() {
    // The reload takes the change lock itself, as it does on SIGHUP.
    auto info = co_await daemon_reload(*d_);
    if (!info) co_return std::unexpected(std::move(info).error());
    co_return ipc::Reply(std::move(*info));
}

}  // namespace qv::daemon::core

namespace qv::daemon::core {

asio::awaitable<Result<ipc::JoinInfo>> join_by_chain(Node& d, control::Chain chain) {
    // Before anything is written: the stored chain is the network in place's.
    if (d.network.get().value) co_return std::unexpected(Error(std::string(kAlreadyInANetwork)));
    // The remaining checks also come before the first write, so a refusal up to `membership_for`
    // leaves nothing to undo.
    const auto config = d.current_config();
    const std::string network = control::network_id_to_text(chain.network());
    if (config->access && config->access->network)
        co_return std::unexpected(Error(
            fmt::format("this node attaches to network {} as a customer ([access] in its configuration): a "
                        "node attaches or is a member",
                        control::network_id_to_text(*config->access->network))));
    const auto me = d.key.public_key();
    const auto definition = chain.state();
    // The definition is the chain's current one: a node that an earlier block listed and a later
    // one removed is refused.
    if (!control::definition_node_by_id(definition, me))
        co_return std::unexpected(
            Error(fmt::format("network {} does not list this node ({}); ask its owner to add it", network,
                              to_hex(me))));
    // The chain is moved away here; the network's text and the definition had to be taken from it
    // before.
    auto membership = membership_for(d, std::move(chain));
    // Stored before entering, so a node that has entered has its chain on disk. When storing fails
    // nothing has been entered yet, and stopping the membership is enough.
    if (auto stored = co_await membership->chain_file_store(); !stored) {
        membership->stop();
        co_return std::unexpected(std::move(stored).error());
    }
    if (auto entered = co_await enter_network(d, membership); !entered) {
        // A failed removal is just logged, because the caller needs the reason why the entry
        // failed.
        if (auto removed = co_await membership->chain_file_remove(); !removed)
            log::warn(kDaemonTarget, removed.error().joined());
        co_return std::unexpected(std::move(entered).error());
    }
    auto info = ipc::join_info_build(me, definition);
    log::info(kDaemonTarget, "joined", {log::field("network", network), log::field("name", info.name)});
    co_return info;
}

asio::awaitable<Result<ipc::LeaveInfo>> leave_network(Node& d) {
    auto found = current_network(d);
    // A customer node or one outside any network gets its error here, before anything is changed.
    if (!found) co_return std::unexpected(std::move(found).error());
    // This reference keeps the network's parts alive for the steps below, after the slot has
    // dropped its own.
    auto current = std::move(*found);
    // The protocol handlers find nothing of the network from here on.
    d.data_plane_cell->set(nullptr);
    d.access_cell->set(nullptr);
    streams::membership_cell_set(*d.stream_exit, std::nullopt);
    // A network with sets takes its own part off the set server through `sets_leave`; without them
    // the server's handler is simply cleared. A node without a set server skips both.
    if (current->sets && d.set_server) sets::sets_leave(*current->sets, *d.set_server);
    else if (d.set_server) d.set_server->set(nullptr);
    d.network.set(nullptr);
    // Its address is free for the next entry; clients being served go on to their end.
    if (current->socks) co_await async::run_on(d.net, [&] { current->socks->stop(); });
    if (current->membership) current->membership->stop();
    if (current->quit_gossip) current->quit_gossip();
    // The gate's stop runs on the endpoint's strand; the engine it ends is no one's any more.
    if (current->stop_gates) asio::co_spawn(d.net, current->stop_gates(), asio::detached);
    const std::string network = control::network_id_to_text(current->network);
    // Not a co_await inside a conditional: g++ 12 would destroy its temporary twice.
    Status removed;
    // `removed` starts as success, so a network without a membership, which has no stored chain to
    // remove, goes on to the normal reply.
    if (current->membership) removed = co_await current->membership->chain_file_remove();
    // The slot was emptied above, and setting it woke its waiters: the main loop follows the
    // node out of the network whether or not the file went.
    if (!removed) {
        log::warn(kDaemonTarget,
                  fmt::format("left the network, but its stored chain stays: {}", removed.error().joined()),
                  {log::field("network", network)});
        co_return std::unexpected(std::move(removed).error());
    }
    log::info(kDaemonTarget, "left the network", {log::field("network", network)});
    co_return ipc::LeaveInfo{network};
}

asio::awaitable<Result<ipc::Reply>> Handler::publish(std::string text, bool privileged) {
    // Taken before the slot is read: whether the blocks extend a chain or start a join must not
    // change halfway.
    auto held = co_await d_->change_lock->lock();
    auto blocks = control::blocks_from_text(text);
    if (!blocks) co_return std::unexpected(blocks.error().to_error().context("the chain"));
    // A network in place without a membership falls through to the join path, where
    // `join_by_chain` refuses it as already in a network.
    if (auto current = d_->network.get().value; current && current->membership) {
        auto outcome = current->membership->apply_outside_blocks(*blocks);
        if (!outcome) co_return std::unexpected(std::move(outcome).error());
        // A fork is logged but is no error: the caller still gets the head the chain has after the
        // blocks were applied.
        if (const auto* fork = std::get_if<OutsideForked>(&*outcome))
            log::warn(kDaemonTarget, "published blocks fork the chain: the owner signed on two devices",
                      {log::field("at", fork->at)});
        co_return ipc::Reply(head_of(current->membership->chain_blocks()));
    }
    // Publishing into the network in place passes without this test; the same request on a node
    // without one would join it to a network, which needs the privilege.
    if (!privileged) co_return std::unexpected(Error("joining a network requires root or the daemon's user"));
    auto chain = control::Chain::from_blocks(std::move(*blocks));
    if (!chain) co_return std::unexpected(control::to_error(chain.error()));
    // The head is read before the chain is moved into the join.
    auto info = head_of(*chain);
    auto joined = co_await join_by_chain(*d_, std::move(*chain));
    if (!joined) co_return std::unexpected(std::move(joined).error());
    info.joined = std::move(*joined);
    co_return ipc::Reply(std::move(info));
}

}  // namespace qv::daemon::core
