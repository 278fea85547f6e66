#pragma once
// The send thread of a UDP socket: the system calls of a connection's sends (a GSO train, or
// one sendmmsg of single packets) leave the endpoint's executor, which keeps the QUIC work
// (packing, encryption, acknowledgements) and goes on with the next train while the kernel
// takes the last one. On a veth the kernel's send carries the receiving side's stack too, so
// this is most of the kernel's share of a sender's work.
//
//   job      one send() as the socket was asked for it: its bytes copied into a buffer of the
//            thread's, the destination, the segment size
//   buffers  `kJobs` of them, reused: with every one waiting for the thread, send() waits for
//            the oldest to go (the executor is then as slow as the kernel, as with a blocking
//            socket), so memory stays bounded per socket. Two are enough to overlap the
//            packing of one train with the sending of the last; each more is a train of
//            queueing that every packet behind it waits out (a ping under load)
//
//   inline   a send of one packet while nothing is queued or being sent goes at once, on the
//            caller's thread: acknowledgements and pings wait for no wake-up
//
// Order: one queue and one thread, and an inline send only when both are idle, so datagrams
// leave in the order they were given.
// Stop: stop() sends what is queued, ends the thread and joins it; send() afterwards does
// nothing. The socket stops its sender before it closes its descriptor.

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::p2p::detail {

class UdpSender {
public:
    // What the thread calls for each job: the socket's own blocking-free send.
    using SendFn = std::function<void(const sockaddr* to, socklen_t tolen, const std::uint8_t* data,
                                      std::size_t len, std::size_t segment)>;
    static constexpr std::size_t kJobs = 2;

    explicit UdpSender(SendFn send);
    ~UdpSender() { stop(); }
    UdpSender(const UdpSender&) = delete;
    UdpSender& operator=(const UdpSender&) = delete;

    // Queues a copy of the send; waits only while every buffer is taken.
    void send(const sockaddr* to, socklen_t tolen, const std::uint8_t* data, std::size_t len,
              std::size_t segment);
    void stop();

private:
    struct Job {
        sockaddr_storage to{};
        socklen_t tolen = 0;
        std::vector<std::uint8_t> data;
        std::size_t len = 0;
        std::size_t segment = 0;
    };
    void run();

    SendFn send_;
    std::mutex fill_mutex_;
    std::mutex mutex_;
    std::condition_variable ready_;  // the thread waits here for a job
    std::condition_variable room_;   // send() waits here for a free buffer
    std::array<Job, kJobs> jobs_;    // a ring: `head_` is the oldest queued, `count_` queued
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    bool busy_ = false;  // a send runs, on the thread or inline
    bool stopped_ = false;
    std::thread thread_;
};

}  // namespace qv::p2p::detail
