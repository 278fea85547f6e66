// The last step of the inbound path: received packets go to the device in batches.
//
//   delivery   a packet that passed the inbound checks, with the buffer that holds it and
//              its peer's slot, waiting in `deliveries_` (at most max_deliveries)
//   batch      all deliveries that came in while the delivery task waited, written with one
//              PacketDevice::write_packets; with offload the TUN device joins runs of one
//              TCP flow into super-packets
//
// Steps: an inbound task checks a datagram and hands its packet to deliver(), which wakes the
// delivery task; that task first lets every other ready task run (the endpoint hands each
// connection's datagrams over in bursts), then writes the batch and counts each packet, as
// received by its peer or refused by the kernel.

#include <array>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "dataplane/engine_internal.hpp"

namespace qv::dataplane {

using engine_detail::inbound_target;

asio::awaitable<void> Engine::deliver(Delivery d) {
    while (deliveries_.size() >= max_deliveries) co_await delivery_room_.wait();
    deliveries_.push_back(std::move(d));
    if (!delivering_) {
        delivering_ = true;
        auto self = shared_from_this();
        spawn([self] { return self->delivery_loop(self); });
    }
    delivery_ready_.notify_all();
}

// Woken by the first packet of a burst, this task runs once the inbound tasks have taken all
// the endpoint had and wait for more: one batch write carries the whole burst.
asio::awaitable<void> Engine::delivery_loop(std::shared_ptr<Engine> self) {
    std::vector<Delivery> batch;
    std::vector<ByteView> packets;
    batch.reserve(max_deliveries);
    packets.reserve(max_deliveries);
    while (!self->stopped()) {
        if (deliveries_.empty()) {
            co_await delivery_ready_.wait();
            continue;
        }
        // Behind the inbound tasks that are ready too, so that their packets join the batch.
        co_await asio::post(ex_, asio::use_awaitable);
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
