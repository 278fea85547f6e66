/*
 * Holds a stream's outgoing bytes in chunks until they are acknowledged. append() adds at the end,
 * unsent() shows what is still to go, mark_sent() moves the sent mark and acknowledge() frees from
 * the front. The stream offsets keep acked_ <= sent_ <= queued_.
 */
#include "p2p/detail/send_buffer.hpp"

#include <algorithm>

namespace qv::p2p::detail {

void SendBuffer::append(ByteView data) {
    while (!data.empty()) {
        std::size_t n = std::min(data.size(), kChunk);
        chunks_.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        queued_ += n;
        data = data.subspan(n);
    }
}

std::size_t SendBuffer::unsent(std::span<ByteView> out) const {
    std::size_t n = 0;
    std::uint64_t off = acked_;  // stream offset of the first byte of the chunk at hand
    std::size_t skip = front_acked_;
    for (const auto& ch : chunks_) {
        if (n == out.size()) break;
        std::size_t begin = skip;
        skip = 0;
        std::size_t len = ch.size() - begin;
        if (off + len > sent_) {
            // With 10 bytes of a 20-byte chunk acknowledged and sent_ at 15, from is 10 + 5 and
            // the last 5 bytes are given.
            std::size_t from = begin + static_cast<std::size_t>(sent_ > off ? sent_ - off : 0);
            out[n++] = ByteView(ch.data() + from, ch.size() - from);
        }
        off += len;
    }
    return n;
}

void SendBuffer::mark_sent(std::uint64_t n, bool fin) {
    sent_ = std::min(sent_ + n, queued_);
    if (fin && fin_queued_ && sent_ == queued_) fin_sent_ = true;
}

void SendBuffer::acknowledge(std::uint64_t offset, std::uint64_t len) {
    // Only the range's end counts, so ranges must come in order and without gaps. A repeated one
    // changes nothing.
    std::uint64_t end = std::min(offset + len, sent_);
    if (end <= acked_) return;
    std::uint64_t left = end - acked_;
    acked_ = end;
    while (left > 0 && !chunks_.empty()) {
        std::size_t avail = chunks_.front().size() - front_acked_;
        if (left >= avail) {
            left -= avail;
            chunks_.pop_front();
            front_acked_ = 0;
        } else {
            front_acked_ += static_cast<std::size_t>(left);
            left = 0;
        }
    }
}

void SendBuffer::abandon() {
    sent_ = queued_;
    fin_queued_ = fin_sent_ = true;
}

void SendBuffer::clear() {
    chunks_.clear();
    front_acked_ = 0;
    // Offsets move on to queued_ and not back to zero, as the stream's numbering continues.
    acked_ = sent_ = queued_;
    fin_sent_ = fin_queued_;
}

}  // namespace qv::p2p::detail
