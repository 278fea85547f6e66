// The outbound path: packets the device hands over go to the peer that owns their
// destination, whole or in fragments, or wait in its slot while a dial runs.
//
//   datagram   the buffer a packet is read into: the datagram's context byte first and the
//              packet behind it, so that nothing copies it again before it is encrypted
//   burst      packets read in a row before the loop lets the endpoint's work run: reads of a
//              super-packet's pieces never wait, so the loop would not yield on its own
//   crowded    a connection whose send queue would soon push its oldest datagrams out: the
//              loop stops reading, and packets wait in the device's queue instead
//
// Steps: outbound_loop() reads (try_read_packet first: the pieces of a super-packet need no
// wait); outbound_route() classifies (outbound_classify) and either drops with its counter
// (naming the ICMP error where one is due, which the loop writes, rate-limited), sends on the
// slot's connection (send_packet: whole, or fragmented when too large), or queues and dials.

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "dataplane/engine_internal.hpp"
#include "dataplane/packet.hpp"

namespace qv::dataplane {

using namespace engine_detail;

namespace {

// Large enough that a write of the endpoint carries a whole send quantum in one GSO train,
// small enough that the endpoint's receive work waits little.
constexpr std::size_t outbound_burst = 64;

}  // namespace

asio::awaitable<Status> Engine::outbound_loop() {
    using namespace asio::experimental::awaitable_operators;
    if (stopped()) co_return Status{};
    auto self = shared_from_this();
    auto stop_watch = [self]() -> asio::awaitable<void> {
        while (!self->stopped()) co_await self->stop_signal_.wait();
    };
    auto packet_loop = [self]() -> asio::awaitable<Status> {
        const std::uint16_t mtu = self->device_->mtu();
        for (std::size_t count = 1;; ++count) {
            // A device that always has a packet ready never suspends the loop; the endpoint's
            // sends and receives share this executor and must get their turn.
            if (count % outbound_burst == 0) co_await asio::post(self->ex_, asio::use_awaitable);
            proto::PacketBuffer datagram = proto::packet_datagram_allocate(mtu);
            const std::span<std::uint8_t> room = datagram.room().subspan(1);
            // Most packets are pieces of a super-packet read already: no coroutine is started
            // for them, nor for a packet that needs no ICMP error.
            std::size_t len = 0;
            if (auto ready = self->device_->try_read_packet(room)) {
                len = *ready;
            } else {
                auto n = co_await self->device_->read_packet(room);
                if (!n) co_return std::unexpected(n.error());
                len = *n;
            }
            datagram.resize(1 + len);
            if (auto answer = self->outbound_route(datagram))
                co_await self->icmp_to_tun(datagram.view().subspan(1), *answer);
            // Reading on would only push older packets out of the connection's queue; while
            // the loop waits, the device's own queue holds what the kernel sends.
            if (auto crowded = std::move(self->out_crowded_)) co_await crowded->wait_for_room();
        }
    };
    auto r = co_await (stop_watch() || packet_loop());
    if (r.index() == 0) co_return Status{};
    co_return std::get<1>(std::move(r));
}

asio::awaitable<void> Engine::outbound_packet(proto::PacketBuffer datagram) {
    if (auto answer = outbound_route(datagram))
        co_await icmp_to_tun(datagram.view().subspan(datagram.empty() ? 0 : 1), *answer);
}

std::optional<IcmpError> Engine::outbound_route(const proto::PacketBuffer& datagram) {
    const ByteView packet = datagram.view().subspan(datagram.empty() ? 0 : 1);
    if (const auto v = view_version(); !out_view_ || v != out_version_) {
        out_view_ = view();
        out_version_ = v;
        out_peers_.clear();
    }
    const EngineView& view = *out_view_;
    const Outbound verdict = outbound_classify(view, packet, own_ports_, out_peers_);
    switch (verdict.kind) {
    case Outbound::Kind::malformed: stats.dropped_malformed.add(); return std::nullopt;
    case Outbound::Kind::not_local: stats.dropped_not_local.add(); return std::nullopt;
    case Outbound::Kind::loop:
        if (log::enabled(log::Level::trace, outbound_target))
            log::trace(outbound_target, "dropping the endpoint's own traffic routed into the overlay",
                       {log::field("dst", verdict.header.dst.to_string())});
        stats.dropped_loop.add();
        return std::nullopt;
    case Outbound::Kind::no_route_silent: stats.dropped_no_route.add(); return std::nullopt;
    case Outbound::Kind::no_route: stats.dropped_no_route.add(); return IcmpError::host_unreachable();
    case Outbound::Kind::peer: break;
    }

    const std::shared_ptr<Slot>& slot = view.slots()[verdict.peer];
    const MonoTime now = clock_();
    std::optional<IcmpError> answer;
    {
        std::unique_lock lock(slot->mutex);
        SlotState& st = slot->state;
        if (HeldConnection* held = st.carrying()) {
            answer = send_packet(*slot, *held, view.peer(verdict.peer).name, datagram, now);
        } else if (!options_.dial_on_demand || (st.retry_at && now < *st.retry_at)) {
            stats.dropped_unreachable.add();
            answer = IcmpError::host_unreachable();
        } else {
            if (st.queue.push_dropping_oldest(datagram)) stats.dropped_queue_full.add();
            ensure_dialing(slot, std::move(lock));
        }
    }
    return answer;
}

std::optional<IcmpError> Engine::send_packet(Slot& slot, HeldConnection& held, const std::string& peer,
                                             const proto::PacketBuffer& datagram, MonoTime now) {
    DataLink& link = data_link(held.link);
    const ByteView packet = datagram.view().subspan(1);
    auto carried = [&] {
        stats.tx_packets.add();
        slot.tx_packets.add();
        slot.tx_bytes.add(packet.size());
        slot.touch(started_, now);
    };
    auto sent = link.send(datagram);
    if (sent) {
        carried();
        if (link.crowded()) out_crowded_ = std::static_pointer_cast<DataLink>(held.link);
        return std::nullopt;
    }
    if (!sent.error().too_large) {
        if (log::enabled(log::Level::trace, outbound_target))
            log::trace(outbound_target, "datagram not sent",
                       {log::field("peer", peer), log::field("err", sent.error().text)});
        stats.dropped_unreachable.add();
        return std::nullopt;
    }
    const std::optional<std::size_t> limit = link.max_datagram();
    if (!limit) {
        stats.dropped_too_large.add();
        log::debug(outbound_target, "datagram too large",
                   {log::field("peer", peer), log::field("len", packet.size()), log::field("max", "None")});
        return IcmpError::too_big(icmp_mtu_unknown);
    }
    const std::uint16_t mtu = proto::whole_packet_mtu(*limit);
    auto fragments = proto::fragment_datagram(packet, held.packet_id, *limit);
    if (!fragments) {
        stats.dropped_too_large.add();
        log::debug(outbound_target, "datagram too large",
                   {log::field("peer", peer), log::field("len", packet.size()),
                    log::field("max", optional_text(limit))});
        return IcmpError::too_big(mtu);
    }
    ++held.packet_id;
    auto all = link.send_fragments(*fragments);
    if (all) {
        stats.tx_fragmented.add();
        carried();
        return std::nullopt;
    }
    if (all.error().too_large) {
        stats.dropped_too_large.add();
        return IcmpError::too_big(mtu);
    }
    if (log::enabled(log::Level::trace, outbound_target))
        log::trace(outbound_target, "fragments not sent",
                   {log::field("peer", peer), log::field("err", all.error().text)});
    stats.dropped_unreachable.add();
    return std::nullopt;
}

asio::awaitable<void> Engine::icmp_to_tun(ByteView packet, IcmpError error) {
    if (!icmp_.take(clock_())) co_return;
    auto reply = icmp_error_reply(packet, error);
    if (!reply) {
        icmp_.give_back();
        co_return;
    }
    auto written = co_await device_->write_packet(reply->view());
    if (!written) {
        log::debug(outbound_target, "kernel refused ICMP error",
                   {log::field("err", written.error().joined())});
        co_return;
    }
    log::debug(outbound_target, "sent ICMP error", {log::field("error", error.debug_text())});
    stats.icmp_sent.add();
}

asio::awaitable<void> Engine::reject_queued(PacketQueue queue) {
    while (auto d = queue.pop_front()) {
        stats.dropped_unreachable.add();
        co_await icmp_to_tun(d->view().subspan(1), IcmpError::host_unreachable());
    }
}

}  // namespace qv::dataplane
