#pragma once
// The bytes of one datagram, shared without copying: the data plane reads a packet into one
// buffer (its context byte in front), hands that buffer to send_datagram and may drop its own
// reference at once; the endpoint keeps it until the datagram is written. Received datagrams
// come out the same way. A buffer is written only by whoever allocated it, before sharing it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/bytes.hpp"

namespace qv::p2p {

class Packet {
public:
    Packet() = default;

    // `size` bytes, not initialised: the caller fills them through data() before sharing.
    static Packet allocate(std::size_t size) {
        Packet p;
        if (size > 0) p.buf_ = std::make_shared_for_overwrite<std::uint8_t[]>(size);
        p.size_ = size;
        return p;
    }
    static Packet copy_of(ByteView bytes) {
        Packet p = allocate(bytes.size());
        if (!bytes.empty()) std::memcpy(p.buf_.get(), bytes.data(), bytes.size());
        return p;
    }

    std::uint8_t* data() { return buf_.get(); }
    const std::uint8_t* data() const { return buf_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    ByteView bytes() const { return {buf_.get(), size_}; }
    Bytes to_bytes() const { return Bytes(buf_.get(), buf_.get() + size_); }

private:
    std::shared_ptr<std::uint8_t[]> buf_;
    std::size_t size_ = 0;
};

}  // namespace qv::p2p
