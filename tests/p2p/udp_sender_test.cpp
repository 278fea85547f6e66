// The send thread of a UDP socket: sends leave in the order they were given, whether they
// went inline or through the thread, the caller waits while every buffer is taken, and the
// stop sends what was queued before it ends.

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "p2p/detail/udp_sender.hpp"

namespace qv::p2p::detail {
namespace {

struct Recorder {
    std::mutex mutex;
    std::vector<std::uint32_t> seen;  // the first four bytes of each send
    std::vector<std::size_t> segments;
    std::atomic<int> delay_us{0};

    UdpSender::SendFn fn() {
        return
            [this](const sockaddr*, socklen_t, const std::uint8_t* data, std::size_t len, std::size_t seg) {
                if (int d = delay_us.load()) std::this_thread::sleep_for(std::chrono::microseconds(d));
                std::uint32_t v = 0;
                std::memcpy(&v, data, std::min(len, sizeof v));
                std::lock_guard lock(mutex);
                seen.push_back(v);
                segments.push_back(seg);
            };
    }
};

sockaddr_in loopback() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(9);
    return a;
}

void send_numbered(UdpSender& s, std::uint32_t n, std::size_t len, std::size_t segment) {
    std::vector<std::uint8_t> buf(len, 0);
    std::memcpy(buf.data(), &n, sizeof n);
    const sockaddr_in to = loopback();
    s.send(reinterpret_cast<const sockaddr*>(&to), sizeof to, buf.data(), buf.size(), segment);
}

TEST(UdpSender, KeepsTheOrderOfTrainsAndLonePacketsAndSendsWhatWasQueuedAtTheStop) {
    struct Case {
        const char* name;
        int delay_us;  // of each send on the thread: a slow kernel fills every buffer
    };
    for (const Case& c : {Case{"fast", 0}, Case{"slow", 200}}) {
        SCOPED_TRACE(c.name);
        Recorder r;
        r.delay_us = c.delay_us;
        constexpr std::uint32_t kSends = 200;
        {
            UdpSender s(r.fn());
            for (std::uint32_t i = 0; i < kSends; ++i) {
                // Every third a lone packet, which goes inline when nothing is ahead of it.
                if (i % 3 == 0) send_numbered(s, i, 100, 0);
                else send_numbered(s, i, 64 * 1300, 1300);
            }
            s.stop();
            send_numbered(s, kSends, 100, 0);  // after the stop: not sent
        }
        std::vector<std::uint32_t> want(kSends);
        for (std::uint32_t i = 0; i < kSends; ++i) want[i] = i;
        EXPECT_EQ(r.seen, want);
        for (std::uint32_t i = 0; i < kSends && i < r.segments.size(); ++i)
            EXPECT_EQ(r.segments[i], i % 3 == 0 ? 0u : 1300u) << i;
    }
}

}  // namespace
}  // namespace qv::p2p::detail
