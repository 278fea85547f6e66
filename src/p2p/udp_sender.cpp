// The send thread of a UDP socket (detail/udp_sender.hpp).
//
// Steps of a send: under the lock, wait for a free buffer and take the next one of the ring;
// copy outside the lock (the thread only touches the buffers it was given); under the lock,
// queue it and wake the thread. The thread sends the oldest job outside the lock and gives its
// buffer back.

#include "p2p/detail/udp_sender.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qv::p2p::detail {

UdpSender::UdpSender(SendFn send) : send_(std::move(send)) {
    thread_ = std::thread([this] { run(); });
}

void UdpSender::send(const sockaddr* to, socklen_t tolen, const std::uint8_t* data, std::size_t len,
                     std::size_t segment) {
    // One filler at a time: the slot taken below is not queued until its copy is done.
    std::lock_guard fill(fill_mutex_);
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return stopped_ || count_ < kJobs; });
    if (stopped_) return;
    if (count_ == 0 && !busy_ && (segment == 0 || segment >= len)) {
        // A lone packet (an acknowledgement, a ping) with nothing ahead of it waits for no
        // thread: the wake-up would cost more than the send. The thread stays idle meanwhile,
        // since nothing is queued and no other filler can queue.
        busy_ = true;
        lock.unlock();
        send_(to, tolen, data, len, segment);
        lock.lock();
        busy_ = false;
        return;
    }
    Job& job = jobs_[(head_ + count_) % kJobs];
    lock.unlock();
    std::memcpy(&job.to, to, std::min<std::size_t>(tolen, sizeof job.to));
    job.tolen = tolen;
    if (job.data.size() < len) job.data.resize(len);
    std::memcpy(job.data.data(), data, len);
    job.len = len;
    job.segment = segment;
    lock.lock();
    ++count_;
    lock.unlock();
    ready_.notify_one();
}

void UdpSender::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void UdpSender::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ready_.wait(lock, [&] { return stopped_ || count_ > 0; });
        if (count_ == 0) return;  // stopped, and everything queued went
        Job& job = jobs_[head_];
        busy_ = true;
        lock.unlock();
        send_(reinterpret_cast<const sockaddr*>(&job.to), job.tolen, job.data.data(), job.len, job.segment);
        lock.lock();
        head_ = (head_ + 1) % kJobs;
        --count_;
        busy_ = false;
        room_.notify_one();
    }
}

}  // namespace qv::p2p::detail
