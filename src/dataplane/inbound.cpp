// The inbound path: one task per connection reads the peer's datagrams, reassembles
// fragments, checks every packet against the view and hands the good ones to the delivery
// (delivery.cpp); when the connection ends, the slot rules decide what follows.
//
//   heard       datagrams the connection brought; one closed by the peer before it carried
//               anything is dialled again soon, and one that did carry resets the backoff
//   generation  the slot's, advanced on every change of its connections: the task applies
//               the "heard on the lower id's dial" and "heard on a redial" rules once per
//               generation, not per datagram
//   verdict     inbound_classify's: deliver, or the one drop counter it moves
//
// Steps: inbound_loop() receives until the connection ends (try_receive first: a read's
// datagrams need no wait), inbound_datagram() parses, reassembles and checks, and the packet
// goes to the delivery; at the end the slot learns that the connection closed (backoff,
// a quick retry, or nothing) and queued packets that can no longer go are answered.

#include <limits>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "dataplane/engine_internal.hpp"
#include "dataplane/packet.hpp"
#include "dataplane/reassembly.hpp"

namespace qv::dataplane {

using namespace engine_detail;

struct Engine::InboundTask {
    std::shared_ptr<Slot> slot;
    std::shared_ptr<DataLink> link;
    std::string peer;
    std::shared_ptr<const EngineView> view;
    std::uint64_t version = 0;
    Reassembly reassembly;
    std::uint64_t heard = 0;
    std::uint64_t seen = std::numeric_limits<std::uint64_t>::max();
    PeerCache peers{};  // for `view`
};

asio::awaitable<void> Engine::inbound_loop(std::shared_ptr<Slot> slot, std::shared_ptr<DataLink> link,
                                           std::string peer) {
    InboundTask in{slot,
                   link,
                   std::move(peer),
                   nullptr,
                   0,
                   Reassembly(device_->mtu()),
                   0,
                   std::numeric_limits<std::uint64_t>::max()};
    in.version = view_version();
    in.view = view();
    for (;;) {
        // What a read of the endpoint brought is taken without a coroutine per datagram; the
        // task suspends only to wait for the network or for room among the deliveries.
        auto datagram = link->try_receive();
        if (!datagram) datagram = co_await link->receive();
        if (!datagram) break;
        if (auto d = inbound_datagram(in, std::move(*datagram)); d && !deliver_now(*d))
            co_await deliver(std::move(*d));
    }

    const LinkEnd end = link->end().value_or(LinkEnd{false, 0, "connection closed"});
    in.reassembly.abandon(stats);
    const bool refused = end.by_peer && end.code == close_refused;
    enum class Outcome : std::uint8_t { inactive, refused, quiet, closed_early } outcome = Outcome::quiet;
    PacketQueue queue;
    std::chrono::seconds retry_in{0};
    std::uint32_t attempts = 0;
    bool still_connected = false;
    Position position = Position::none;
    LogSeries::Say said;
    {
        std::lock_guard lock(slot->mutex);
        SlotState& st = slot->state;
        position = slot_connection_closed(st, link.get(), slot->lower());
        if (position == Position::none) {
            if (in.heard != 0) st.attempts = 0;
            outcome = Outcome::inactive;
        } else {
            slot->advance_generation();
            if (refused) {
                SlotFailure f = slot_failed(st, fmt::format("refused by the peer: {}", end.text),
                                            in.heard != 0, clock_());
                queue = std::move(f.queue);
                retry_in = f.delay;
                attempts = f.attempts;
                outcome = Outcome::refused;
            } else if (in.heard == 0 && end.by_peer && position == Position::ours) {
                st.attempts = 0;
                queue = slot_retry_soon(st, fmt::format("closed by the peer: {}", end.text), clock_());
                retry_in = std::chrono::seconds(1);
                outcome = Outcome::closed_early;
            } else {
                st.attempts = 0;
                outcome = Outcome::quiet;
                said = st.logs.ended.next(clock_());
            }
        }
        still_connected = st.ours.has_value() || st.theirs.has_value();
    }
    if (position != Position::none) changed_.notify_all();
    const auto name = log::field("peer", in.peer);
    const auto reason = log::field("reason", end.text);
    switch (outcome) {
    case Outcome::refused:
        if (attempts <= 1)
            log::warn(inbound_target, "the peer refused us",
                      {name, reason, log::field("retry_in", seconds_text(retry_in)),
                       log::field("dropped", queue.size())});
        else
            log::debug(inbound_target, "the peer refused us again",
                       {name, reason, log::field("retry_in", seconds_text(retry_in)),
                        log::field("dropped", queue.size()), log::field("in_a_row", attempts)});
        co_await reject_queued(std::move(queue));
        break;
    case Outcome::closed_early:
        log::debug(inbound_target, "the peer closed our connection before it carried anything",
                   {name, reason, log::field("retry_in", seconds_text(retry_in)),
                    log::field("dropped", queue.size())});
        co_await reject_queued(std::move(queue));
        break;
    case Outcome::inactive: log::debug(inbound_target, "inactive connection closed", {name, reason}); break;
    case Outcome::quiet: {
        const std::string_view what =
            still_connected ? "a connection closed: sending on the other" : "disconnected";
        log::write(log_series_level(said, inbound_target, in.peer, what), inbound_target, what,
                   {name, reason});
        break;
    }
    }
}

std::optional<Engine::Delivery> Engine::inbound_datagram(InboundTask& in, proto::PacketBuffer datagram) {
    Slot& slot = *in.slot;
    ++in.heard;
    if (in.seen != slot.generation()) {
        SlotHeard heard;
        {
            std::lock_guard lock(slot.mutex);
            heard = slot_heard(slot.state, in.link.get(), slot.lower());
            if (heard.changed) slot.advance_generation();
        }
        if (!heard.redialed.empty()) {
            log::debug(lifecycle_target, "heard on the peer's newer dial: closing the older as redialed",
                       {log::field("peer", in.peer), log::field("closed", heard.redialed.size())});
            for (const auto& l : heard.redialed) data_link(l).close(close_ordinary, "redialed");
        }
        if (!heard.redundant.empty()) {
            log::debug(lifecycle_target, "heard on the lower ID's dial: closing the other as redundant",
                       {log::field("peer", in.peer)});
            for (const auto& l : heard.redundant) data_link(l).close(close_ordinary, "redundant");
        }
        if (heard.changed) changed_.notify_all();
        in.seen = slot.generation();
    }
    if (const auto v = view_version(); v != in.version) {
        in.view = view();
        in.version = v;
        in.peers.clear();
    }

    auto parsed = proto::datagram_parse(std::move(datagram));
    if (!parsed) {
        stats.dropped_malformed.add();
        return std::nullopt;
    }
    proto::PacketBuffer whole;  // a reassembled packet
    ByteView packet;
    if (auto* p = std::get_if<proto::Packet>(&parsed->body)) {
        packet = p->bytes;
    } else if (auto* f = std::get_if<proto::Fragment>(&parsed->body)) {
        auto done = in.reassembly.add(*f, clock_(), stats, parsed->buffer);
        if (!done) return std::nullopt;
        stats.rx_reassembled.add();
        whole = std::move(*done);
        packet = whole.view();
    } else if (std::holds_alternative<proto::Empty>(parsed->body)) {
        return std::nullopt;
    } else {
        stats.dropped_unknown_context.add();
        return std::nullopt;
    }

    // The header is read once: malformed before the view is asked, as a packet of a peer that
    // left the view is dropped without a counter.
    const auto header = ip_header_read(packet);
    if (!header) {
        stats.dropped_malformed.add();
        return std::nullopt;
    }
    const auto at = in.view->slot_index(slot);
    if (!at || !at->current) return std::nullopt;  // the peer left the view: no counter
    const Inbound verdict = inbound_classify(*in.view, *header, at->index, options_.check_peers, in.peers);
    switch (verdict.kind) {
    case Inbound::Kind::malformed: stats.dropped_malformed.add(); return std::nullopt;
    case Inbound::Kind::spoofed:
        if (log::enabled(log::Level::trace, inbound_target))
            log::trace(inbound_target, "dropping spoofed packet",
                       {log::field("peer", in.peer), log::field("src", verdict.header.src.to_string())});
        stats.dropped_spoofed.add();
        return std::nullopt;
    case Inbound::Kind::apart: stats.dropped_apart.add(); return std::nullopt;
    case Inbound::Kind::not_local: stats.dropped_not_local.add(); return std::nullopt;
    case Inbound::Kind::deliver: break;
    }
    return Delivery{whole ? std::move(whole) : std::move(parsed->buffer), packet, in.slot};
}

}  // namespace qv::dataplane
