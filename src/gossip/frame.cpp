/*
 * Turns gossip frames into bytes and back. Encoding builds a body and puts the header before it;
 * decoding works in two steps, where frame_length checks the 4 length bytes and decode_frame then
 * takes the type and body they counted. Bodies other than data must be used up exactly, so
 * trailing bytes fail the frame.
 */
#include "gossip/frame.hpp"

#include <algorithm>

#include "base/varint.hpp"
#include "crypto/ed25519.hpp"

namespace qv::gossip {

namespace {

void put_u32(Bytes& out, std::uint32_t v) {
    // Highest byte first: 33 becomes 0, 0, 0, 33.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_peers(Bytes& out, const std::vector<p2p::NodeId>& peers) {
    // A longer list is cut to its first 64 ids, because read_peers refuses a larger count.
    const std::size_t n = std::min(peers.size(), kMaxListedPeers);
    write_varint(out, n);
    for (std::size_t i = 0; i < n; ++i) append(out, peers[i]);
}

// Peer lists: a count, then the ids. Ids that are not usable keys are left out rather than
// failing the frame: they could never be dialled.
Result<std::vector<p2p::NodeId>> read_peers(ByteView& in) {
    auto n = read_varint(in);
    if (!n) return fail("a peer list's count does not end");
    if (*n > kMaxListedPeers) return fail("a peer list of {} ids is longer than {}", *n, kMaxListedPeers);
    // The count is already at most 64, so this product cannot overflow. The ids are read through a
    // reference to the caller's view, which then shows any bytes left over.
    if (in.size() < *n * 32) return fail("a peer list ends early");
    std::vector<p2p::NodeId> peers;
    for (std::uint64_t i = 0; i < *n; ++i) {
        p2p::NodeId id;
        std::copy_n(in.begin(), 32, id.begin());
        in = in.subspan(32);
        // An id left out has still used its 32 bytes, so the next one is read from the right
        // place; the result can be shorter than the count.
        if (crypto::is_prime_order_point(id)) peers.push_back(id);
    }
    return peers;
}

Bytes with_header(FrameType type, ByteView body) {
    Bytes out;
    out.reserve(kFrameHeader + body.size());
    // The length counts the type byte but not itself: a join with its 32-byte topic has length 33
    // and takes 37 bytes in all.
    put_u32(out, static_cast<std::uint32_t>(body.size() + 1));
    out.push_back(static_cast<std::uint8_t>(type));
    append(out, body);
    return out;
}

}  // namespace

std::string_view refuse_text(RefuseReason r) {
    switch (r) {
    case RefuseReason::not_subscribed: return "not subscribed to the topic";
    case RefuseReason::full: return "no room for another neighbour";
    case RefuseReason::duplicate: return "already neighbours";
    }
    return "refused";
}

// The added 1 is the type byte. A largest message of 1000 bytes gives 4097, one of 10000 gives
// 10001.
std::uint32_t frame_limit(std::size_t max_message_size) {
    // Control frames are small: a list of peers is at most 1 + 10 + 64 * 32 bytes.
    return static_cast<std::uint32_t>(std::max<std::size_t>(max_message_size, 4096) + 1);
}

Bytes encode_data_frame(ByteView content) { return with_header(FrameType::data, content); }

Bytes encode_frame(const Frame& f) {
    Bytes body;
    FrameType type = FrameType::data;
    if (auto* j = std::get_if<JoinFrame>(&f)) {
        type = FrameType::join;
        append(body, j->topic);
    } else if (std::holds_alternative<AcceptFrame>(f)) {
        type = FrameType::accept;
    } else if (auto* r = std::get_if<RefuseFrame>(&f)) {
        type = FrameType::refuse;
        body.push_back(static_cast<std::uint8_t>(r->reason));
        put_peers(body, r->peers);
    } else if (auto* d = std::get_if<DataFrame>(&f)) {
        // Returns at once, so the content is not first copied into body.
        return encode_data_frame(d->content);
    } else if (auto* n = std::get_if<NeighborsFrame>(&f)) {
        type = FrameType::neighbors;
        put_peers(body, n->peers);
    }
    return with_header(type, body);
}

Result<std::uint32_t> frame_length(std::span<const std::uint8_t, 4> header, std::uint32_t limit) {
    std::uint32_t n = 0;
    for (auto b : header) n = (n << 8) | b;
    // Since the type byte is counted, even an accept with no body has length 1.
    if (n == 0) return fail("a frame without a type");
    if (n > limit) return fail("a frame of {} bytes is larger than the limit of {}", n, limit);
    return n;
}

// Expects the bytes after the length field, with the type first. Data may be empty; an accept may
// carry nothing more.
Result<Frame> decode_frame(ByteView in) {
    if (in.empty()) return fail("a frame without a type");
    const auto type = in[0];
    ByteView body = in.subspan(1);
    // FrameType has a fixed underlying type, so casting any byte is defined, and an unknown one
    // falls through to the error at the end.
    switch (static_cast<FrameType>(type)) {
    case FrameType::join: {
        if (body.size() != 32) return fail("a join frame of {} bytes, not 32", body.size());
        JoinFrame j;
        std::copy(body.begin(), body.end(), j.topic.begin());
        return j;
    }
    case FrameType::accept:
        if (!body.empty()) return fail("an accept frame with a body");
        return AcceptFrame{};
    case FrameType::refuse: {
        if (body.empty()) return fail("a refusal without a reason");
        const auto reason = body[0];
        // Checked before the cast below, so that a RefuseFrame holds only a named reason.
        if (reason < 1 || reason > 3) return fail("a refusal of unknown reason {}", reason);
        body = body.subspan(1);
        QV_TRY(auto peers, read_peers(body));
        if (!body.empty()) return fail("{} bytes after a refusal", body.size());
        return RefuseFrame{static_cast<RefuseReason>(reason), std::move(peers)};
    }
    case FrameType::data: return DataFrame{Bytes(body.begin(), body.end())};
    case FrameType::neighbors: {
        QV_TRY(auto peers, read_peers(body));
        if (!body.empty()) return fail("{} bytes after a neighbour list", body.size());
        return NeighborsFrame{std::move(peers)};
    }
    }
    return fail("a frame of unknown type {}", type);
}

}  // namespace qv::gossip
