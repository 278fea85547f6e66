// The last step of the inbound path: received packets go to the device in batches.
//
//   delivery   a packet that passed the inbound checks, with the buffer that holds it and
//              its peer's slot, waiting in `deliveries_` (at most max_deliveries)
//   batch      all deliveries that came in while the delivery task waited, written with one
//              PacketDevice::write_packets; with offload the TUN device joins runs of one
//              TCP flow into super-packets
//
// Steps: an inbound task checks a datagram and hands its packet to deliver(), which wakes the
// delivery task; that task writes the batch and counts each packet, as received by its peer
// or refused by the kernel.
//
// The wake-up itself makes the batch: the endpoint hands each read's datagrams over by
// resuming the inbound tasks of all the connections it touched, and the delivery task, woken
// by the first of them, is queued behind them all. So it runs once they have taken all they
// had, and a lone packet goes to the device one executor hop after its inbound task.

#include <array>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "dataplane/engine_internal.hpp"

namespace qv::dataplane {

using engine_detail::inbound_target;

asio::awaitable<void> Engine::deliver(Delivery d) {
    while (!deliver_now(d)) co_await delivery_room_.wait();
}

bool Engine::deliver_now(Delivery& d) {
    if (deliveries_.size() >= max_deliveries) return false;
    deliveries_.push_back(std::move(d));
    if (!delivering_) {
        delivering_ = true;
        auto self = shared_from_this();
        spawn([self] { return self->delivery_loop(self); });
    }
    // The delivery task waits only while there is nothing to deliver: the first packet after
    // that wakes it, the others of its burst find it awake.
    if (deliveries_.size() == 1) delivery_ready_.notify_all();
    return true;
}

// Woken by the first packet of a burst, this task runs once the inbound tasks that the same
// read resumed have taken all the endpoint had: one batch write carries the whole burst.
asio::awaitable<void> Engine::delivery_loop(std::shared_ptr<Engine> self) {
    std::vector<Delivery> batch;
    std::vector<ByteView> packets;
    batch.reserve(max_deliveries);
    packets.reserve(max_deliveries);
    // Started from the first deliver(), inside an inbound task: behind the others, as a wake-up.
    co_await asio::post(ex_, asio::use_awaitable);
    while (!self->stopped()) {
        if (deliveries_.empty()) {
            co_await delivery_ready_.wait();
            continue;
        }
        batch.swap(deliveries_);
        delivery_room_.notify_all();
        packets.clear();
        for (const Delivery& d : batch) packets.push_back(d.packet);
        std::array<bool, max_deliveries> written{};
        auto error = co_await device_->write_packets(packets, std::span(written).first(packets.size()));
        if (error) log::debug(inbound_target, "kernel refused packet", {log::field("err", error->joined())});
        const MonoTime now = clock_();
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (!written[i]) {
                stats.dropped_io.add();
                continue;
            }
            Slot& slot = *batch[i].slot;
            stats.rx_packets.add();
            slot.rx_packets.add();
            slot.rx_bytes.add(batch[i].packet.size());
            slot.touch(started_, now);
        }
        batch.clear();
    }
}

}  // namespace qv::dataplane
