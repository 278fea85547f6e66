#pragma once
// The send side of one stream, apart from QUIC. The QUIC library does not copy stream data:
// it refers to these bytes until the peer acknowledges them, retransmitting from them too.
// So bytes stay here from write until acknowledgement, in chunks, with three offsets:
//
//   acked <= sent <= queued
//   [acked, sent)   handed to the library, not acknowledged yet (it may send them again)
//   [sent, queued)  written by the application, not handed over yet

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "base/bytes.hpp"

namespace qv::p2p::detail {

class SendBuffer {
public:
    // Bytes of one chunk at most: a large write becomes several chunks, so acknowledged
    // parts are freed while the rest is still in flight.
    static constexpr std::size_t kChunk = 64 * 1024;

    // Appends a copy of `data`.
    void append(ByteView data);
    // No more data: the end of the stream follows the last byte.
    void finish() { fin_queued_ = true; }

    // Up to out.size() views of the bytes not handed over yet, in order; returns how many.
    std::size_t unsent(std::span<ByteView> out) const;
    // `n` more bytes were handed over; `fin` when the end went with them.
    void mark_sent(std::uint64_t n, bool fin);
    // The peer acknowledged `len` bytes from `offset`. The library reports acknowledgements
    // in order; a repeat or an overlap is taken for what it adds.
    void acknowledge(std::uint64_t offset, std::uint64_t len);
    // Nothing more goes out (the stream was reset); the bytes stay until the stream closes,
    // as the library may still refer to them.
    void abandon();
    // Drops everything (the stream closed).
    void clear();

    std::uint64_t queued() const { return queued_; }
    std::uint64_t sent() const { return sent_; }
    std::uint64_t acked() const { return acked_; }
    // Bytes held: written and not acknowledged.
    std::uint64_t held() const { return queued_ - acked_; }
    bool fin_queued() const { return fin_queued_; }
    bool fin_sent() const { return fin_sent_; }
    // Something to hand over: bytes, or the end alone.
    bool has_unsent() const { return sent_ < queued_ || (fin_queued_ && !fin_sent_); }
    std::size_t chunks() const { return chunks_.size(); }

private:
    std::deque<Bytes> chunks_;
    std::size_t front_acked_ = 0;  // acknowledged bytes of chunks_.front()
    std::uint64_t acked_ = 0, sent_ = 0, queued_ = 0;
    bool fin_queued_ = false, fin_sent_ = false;
};

}  // namespace qv::p2p::detail
