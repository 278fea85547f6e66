// The internals of one stream: its send buffer and what it received. What involves the
// connection (windows, credit, the library) is the connection's (conn_streams.cpp).

#include <algorithm>
#include <cstring>

#include "p2p/detail/impl.hpp"

namespace qv::p2p::detail {

namespace {
// Past this many bytes read, the read part of the receive buffer is cut off once it is the
// larger half.
constexpr std::size_t kCompactAfter = 1u << 20;
}  // namespace

void StreamImpl::acknowledged(std::uint64_t offset, std::uint64_t len) {
    const std::uint64_t before = send.held();
    send.acknowledge(offset, len);
    conn->release_stream_bytes(before - send.held());
    sig.notify_all();
}

void StreamImpl::clear_send() {
    conn->release_stream_bytes(send.held());
    send.clear();
}

void StreamImpl::deliver(const std::uint8_t* data, std::size_t len, bool fin) {
    rbuf.insert(rbuf.end(), data, data + len);
    if (fin) rfin = true;
    sig.notify_all();
}

std::size_t StreamImpl::take_received(std::span<std::uint8_t> buf) {
    const std::size_t n = std::min(unread(), buf.size());
    if (n == 0) return 0;
    std::memcpy(buf.data(), rbuf.data() + rpos, n);
    rpos += n;
    if (rpos == rbuf.size()) {
        rbuf.clear();
        rpos = 0;
    } else if (rpos > kCompactAfter && rpos * 2 > rbuf.size()) {
        rbuf.erase(rbuf.begin(), rbuf.begin() + static_cast<std::ptrdiff_t>(rpos));
        rpos = 0;
    }
    return n;
}

std::size_t StreamImpl::discard_received() {
    const std::size_t left = unread();
    rbuf.clear();
    rbuf.shrink_to_fit();
    rpos = 0;
    return left;
}

}  // namespace qv::p2p::detail
