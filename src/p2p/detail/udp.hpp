#pragma once
// A UDP socket with batched I/O: recvmmsg with GRO on the way in, sendmsg with UDP GSO on the
// way out (one system call for a run of equal-sized packets to one destination).

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/ip/udp.hpp>

#include "base/error.hpp"
#include "p2p/detail/udp_sender.hpp"
#include "p2p/types.hpp"

namespace qv::p2p::detail {

struct RecvSlot {
    sockaddr_storage from{};
    std::size_t len = 0;
    std::size_t segment = 0;  // GRO segment size; 0: one datagram
};

// An address of the IPv6 discard prefix 100::/64: a relayed path's (see relay_path.hpp).
inline bool is_relay_sockaddr(const sockaddr* sa) {
    if (sa->sa_family != AF_INET6) return false;
    const auto* b =
        reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    return b[0] == 0x01 && b[1] == 0 && b[2] == 0 && b[3] == 0 && b[4] == 0 && b[5] == 0 && b[6] == 0 &&
           b[7] == 0;
}

class UdpSocket {
public:
    static Result<std::unique_ptr<UdpSocket>> open(asio::any_io_executor ex, const SocketAddr& bind,
                                                   std::optional<std::uint32_t> mark);
    asio::ip::udp::socket& socket() { return socket_; }
    const SocketAddr& local() const { return local_; }
    const sockaddr_storage& local_raw() const { return local_raw_; }
    socklen_t local_raw_len() const { return local_raw_len_; }

    // Receives what is waiting without blocking: up to kBatch datagrams (each possibly a GRO
    // train). Returns how many slots were filled; 0 when nothing waits or on error.
    static constexpr std::size_t kBatch = 32;
    static constexpr std::size_t kSlotSize = 65536;
    std::size_t receive(std::vector<RecvSlot>& slots);
    std::uint8_t* slot_data(std::size_t i) { return buffers_.data() + i * kSlotSize; }

    // Sends `len` bytes of packets of `segment` bytes each (the last may be shorter) to `to`:
    // on the socket's send thread when it has one (the bytes are copied first), else at once.
    void send(const sockaddr* to, socklen_t tolen, const std::uint8_t* data, std::size_t len,
              std::size_t segment);

    // Stops the send thread (after what it was given) and closes the descriptor.
    void close();

    // Takes what send() is asked to send to a relayed path's address, instead of the kernel.
    std::function<void(const sockaddr* to, const std::uint8_t* data, std::size_t len, std::size_t segment)>
        divert;

private:
    explicit UdpSocket(asio::any_io_executor ex) : socket_(ex) {}
    void send_now(const sockaddr* to, socklen_t tolen, const std::uint8_t* data, std::size_t len,
                  std::size_t segment);
    asio::ip::udp::socket socket_;
    SocketAddr local_;
    sockaddr_storage local_raw_{};
    socklen_t local_raw_len_ = 0;
    int fd_ = -1;                  // for the send thread: read once, not through the asio socket
    std::atomic<bool> gso_{true};  // the send thread's and an inline send's
    bool gro_ = false;
    std::vector<std::uint8_t> buffers_;
    // Last: it ends before the descriptor it sends on.
    std::unique_ptr<UdpSender> sender_;
};

// Packets laid end to end for one GSO send. The kernel cuts the buffer every `segment`
// bytes, so every packet must have the first one's size but the last, which may be shorter.
class GsoTrain {
public:
    // Whether a packet of `len` bytes may join; if not, the train must go out first.
    bool accepts(std::size_t len) const { return count_ == 0 || (!ended_ && len <= segment_); }
    void add(std::size_t len) {
        if (count_ == 0) segment_ = len;
        else if (len < segment_) ended_ = true;
        ++count_;
        bytes_ += len;
    }
    // A shorter packet closed the train: nothing more may join.
    bool ended() const { return ended_; }
    std::size_t count() const { return count_; }
    std::size_t bytes() const { return bytes_; }
    std::size_t segment() const { return segment_; }
    void clear() { *this = GsoTrain{}; }

private:
    std::size_t segment_ = 0, count_ = 0, bytes_ = 0;
    bool ended_ = false;
};

SocketAddr from_sockaddr(const sockaddr* sa);
socklen_t to_sockaddr(const SocketAddr& a, sockaddr_storage& out);

}  // namespace qv::p2p::detail
