#pragma once
// The overlay interface's TUN device as the engine's packet device. With offload on, one read
// of the device may carry a TCP super-packet; it is cut here into the packets the wire would
// have carried, each straight into the engine's buffer, so that the engine sees, counts and
// fragments every packet as without offload while the kernel is read a few dozen times less
// often. Batches of received packets go the other way joined (tun/coalesce.hpp): one write
// per run of a flow.
//
// With threads (DeviceThreads, and offload on), the system calls leave the engine's
// executor, which is left to the connections' crypto and protocol work:
//
//   reader   a thread that blocks in the device's read, into one of `read_slots` buffers of
//            its own, and hands each filled buffer to the engine (`filled_`); the engine cuts
//            its packets and gives the buffer back (`free_`). With every buffer waiting for
//            the engine, the reader stops, and packets wait in the device's queue, as when
//            the engine stops reading.
//   writer   a thread that takes each batch of writes (`jobs_`), writes it as without
//            threads and reports back to the writing coroutine, which waits for that report
//            while the packets' buffers stay its own. A batch of at most `inline_writes`
//            packets, with no batch on the thread, is written at once instead: a lone
//            packet waits for no thread.
//
// With both threads the device leaves the executor; with the reader alone it stays there for
// the writes' waits, and the reactor wakes for every arrival in vain (a mode for measuring).
// Off by default: where no core is idle, the hand-offs' wake-ups cost more than they save.
//
// Stop: close() (the engine's stop, or the destructor) closes the queues, wakes the reader's
// blocking read and joins both threads; a read waiting for the reader then fails. Nothing
// waits on the threads while the engine holds the device.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "dataplane/engine.hpp"
#include "dataplane/handoff.hpp"
#include "tun/device.hpp"
#include "tun/offload.hpp"

namespace qv::dataplane {

// Which of the device's system calls run on threads of their own.
enum class DeviceThreads : std::uint8_t { off = 0, reads = 1, writes = 2, both = 3 };
// The daemon's choice: QUORVANET_DEVICE_THREADS (off, reads, writes, both) for measuring, off
// otherwise.
DeviceThreads default_device_threads();

class TunPacketDevice final : public PacketDevice {
public:
    // Buffers of the reader thread: how many reads may wait for the engine.
    static constexpr std::size_t read_slots = 4;
    // Batches this small skip the writer thread while it is idle.
    static constexpr std::size_t inline_writes = 4;

    explicit TunPacketDevice(tun::TunDevice device, DeviceThreads threads = default_device_threads());
    ~TunPacketDevice() override;
    TunPacketDevice(const TunPacketDevice&) = delete;
    TunPacketDevice& operator=(const TunPacketDevice&) = delete;

    std::uint16_t mtu() const override { return device_.mtu(); }
    asio::awaitable<Result<std::size_t>> read_packet(std::span<std::uint8_t> buf) override;
    // The next piece of the super-packet being cut, if any.
    std::optional<std::size_t> try_read_packet(std::span<std::uint8_t> buf) override;
    asio::awaitable<Status> write_packet(ByteView packet) override;
    // With offload, runs of one TCP flow go in as one super-packet each.
    asio::awaitable<std::optional<Error>> write_packets(std::span<const ByteView> packets,
                                                        std::span<bool> written) override;
    void close() override;
    bool threaded_reads() const { return threaded_reads_; }
    bool threaded_writes() const { return threaded_writes_; }

private:
    struct Filled {
        std::vector<std::uint8_t>* buf = nullptr;  // none: the reader ended with `read_error_`
        std::size_t size = 0;
    };
    struct WriteJob {
        std::span<const ByteView> packets;
        std::span<bool> written;
        std::optional<Error>* error = nullptr;  // the first failure, set before `done`
        Handoff<bool>* done = nullptr;          // the writing coroutine's
    };

    // The next read as one buffer: the device's own, or the reader thread's.
    asio::awaitable<Result<ByteView>> next_read();
    // Cuts the next packet of the current read into `buf`.
    std::size_t cut_next(std::span<std::uint8_t> buf);
    asio::awaitable<std::optional<Error>> write_on_thread(std::span<const ByteView> packets,
                                                          std::span<bool> written);
    void read_thread();
    void write_thread();

    tun::TunDevice device_;
    std::vector<std::uint8_t> read_buf_;  // without threads: the last read
    tun::OffloadCut cut_;
    Bytes oversized_;

    std::vector<std::vector<std::uint8_t>> slots_;
    std::vector<std::uint8_t>* cutting_ = nullptr;  // the reader's buffer being cut
    Handoff<std::vector<std::uint8_t>*> free_{read_slots};
    Handoff<Filled> filled_{read_slots};
    std::optional<Error> read_error_;  // set by the reader before it hands over its end
    Handoff<WriteJob> jobs_{16};
    std::size_t jobs_out_ = 0;  // batches on the writer thread (the executor's count)
    int stop_fd_ = -1;          // an eventfd: readable once the reader is to end
    bool threaded_reads_ = false;
    bool threaded_writes_ = false;
    std::thread reader_;
    std::thread writer_;
};

}  // namespace qv::dataplane
