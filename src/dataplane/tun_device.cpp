// The TUN device as the engine's packet device (tun_device.hpp): reads cut into packets,
// batches of writes, and the reader and writer threads.
//
// Steps of a read: next_read() yields the current read (the device's, or a buffer the reader
// thread filled); read_packet() cuts its next packet into the engine's buffer and, once it
// is cut through, gives the reader's buffer back before it takes the next one.

#include "dataplane/tun_device.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include <asio/this_coro.hpp>

namespace qv::dataplane {

DeviceThreads default_device_threads() {
    const char* v = std::getenv("QUORVANET_DEVICE_THREADS");
    const std::string_view mode = v ? v : "";
    if (mode == "reads") return DeviceThreads::reads;
    if (mode == "writes") return DeviceThreads::writes;
    if (mode == "both") return DeviceThreads::both;
    return DeviceThreads::off;
}

TunPacketDevice::TunPacketDevice(tun::TunDevice device, DeviceThreads threads) : device_(std::move(device)) {
    if (!device_.offload()) return;
    const auto mode = static_cast<std::uint8_t>(threads);
    const bool reads = (mode & 1) != 0, writes = (mode & 2) != 0;
    if (reads) stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const bool read_thread_runs = reads && stop_fd_ >= 0;  // no thread without a way to stop it
    // The executor's reactor would wake for every packet that arrives, for nothing. Before the
    // threads start: they read the descriptor, which leaving moves.
    if (read_thread_runs && writes) device_.leave_executor();
    if (!read_thread_runs) {
        read_buf_.resize(tun::vnet_header_size + 65536);
    } else {
        slots_.resize(read_slots);
        for (auto& s : slots_) {
            s.resize(tun::vnet_header_size + 65536);
            (void)free_.try_push(&s);
        }
        threaded_reads_ = true;
        reader_ = std::thread([this] { read_thread(); });
    }
    if (writes) {
        threaded_writes_ = true;
        writer_ = std::thread([this] { write_thread(); });
    }
}

TunPacketDevice::~TunPacketDevice() {
    close();
    if (stop_fd_ >= 0) ::close(stop_fd_);
}

void TunPacketDevice::close() {
    free_.close();
    filled_.close();
    jobs_.close();
    if (stop_fd_ >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(stop_fd_, &one, sizeof one);
    }
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
}

void TunPacketDevice::read_thread() {
    for (;;) {
        auto buf = free_.pop_wait();
        if (!buf) return;
        auto n = device_.read_blocking(**buf, stop_fd_);
        if (!n) {
            read_error_ = std::move(n).error();
            (void)filled_.push(Filled{nullptr, 0});
            return;
        }
        if (!*n) return;  // stopped
        if (!filled_.push(Filled{*buf, **n})) return;
    }
}

void TunPacketDevice::write_thread() {
    while (auto job = jobs_.pop_wait()) {
        auto r = device_.write_packets_blocking(job->packets, job->written);
        *job->error = std::move(r.error);
        (void)job->done->try_push(true);
    }
}

asio::awaitable<Result<ByteView>> TunPacketDevice::next_read() {
    if (!threaded_reads()) {
        auto n = co_await device_.read_packet(read_buf_);
        if (!n) co_return std::unexpected(n.error());
        co_return ByteView(read_buf_.data(), *n);
    }
    if (cutting_) (void)free_.try_push(std::exchange(cutting_, nullptr));
    auto f = co_await filled_.pop();
    if (!f) co_return fail("reading from {}: the device is closing", device_.name());
    if (!f->buf) co_return std::unexpected(read_error_.value_or(Error("the reader ended")));
    cutting_ = f->buf;
    co_return ByteView(f->buf->data(), f->size);
}

asio::awaitable<Result<std::size_t>> TunPacketDevice::read_packet(std::span<std::uint8_t> buf) {
    if (!device_.offload()) co_return co_await device_.read_packet(buf);
    if (cut_.left() == 0) {
        auto read = co_await next_read();
        if (!read) co_return std::unexpected(read.error());
        // A read the cut refuses goes on as an empty packet, which the engine counts as
        // malformed.
        if (!cut_.start(*read)) co_return std::size_t{0};
    }
    co_return cut_next(buf);
}

std::optional<std::size_t> TunPacketDevice::try_read_packet(std::span<std::uint8_t> buf) {
    if (!device_.offload() || cut_.left() == 0) return std::nullopt;
    return cut_next(buf);
}

std::size_t TunPacketDevice::cut_next(std::span<std::uint8_t> buf) {
    const std::size_t len = cut_.next_size();
    if (len <= buf.size()) return cut_.cut(buf);
    // Longer than the caller's buffer (a packet beyond the MTU): what fits goes on, cut short.
    oversized_.resize(len);
    cut_.cut(oversized_);
    std::memcpy(buf.data(), oversized_.data(), buf.size());
    return buf.size();
}

asio::awaitable<std::optional<Error>> TunPacketDevice::write_on_thread(std::span<const ByteView> packets,
                                                                       std::span<bool> written) {
    // The writer holds views of the caller's packets and flags: the wait for its report is not
    // cancelled, so that they outlive its use of them.
    // Nothing of the caller's is on the thread, so nothing is overtaken. A TUN device takes a
    // write at once (it drops rather than blocks when its queue is full), so the executor's
    // thread does not wait here.
    if (packets.size() <= inline_writes && jobs_out_ == 0) {
        auto r = device_.write_packets_blocking(packets, written);
        co_return std::move(r.error);
    }
    Handoff<bool> done(1);
    std::optional<Error> error;
    while (!jobs_.try_push(WriteJob{packets, written, &error, &done})) {
        if (jobs_.closed())
            co_return Error(fmt::format("writing to {}: the device is closing", device_.name()));
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    ++jobs_out_;
    co_await done.pop(false);
    --jobs_out_;
    co_return error;
}

asio::awaitable<Status> TunPacketDevice::write_packet(ByteView packet) {
    if (!threaded_writes()) co_return co_await tun::tun_write_packet(device_, packet);
    bool written = false;
    auto error = co_await write_on_thread(std::span(&packet, 1), std::span(&written, 1));
    if (error) co_return std::unexpected(std::move(*error));
    co_return Status{};
}

asio::awaitable<std::optional<Error>> TunPacketDevice::write_packets(std::span<const ByteView> packets,
                                                                     std::span<bool> written) {
    if (threaded_writes()) co_return co_await write_on_thread(packets, written);
    auto r = co_await device_.write_packets(packets, written);
    co_return std::move(r.error);
}

}  // namespace qv::dataplane
