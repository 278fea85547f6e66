#pragma once
// The frames of a gossip link. A link is one bidirectional stream per topic between two
// neighbours; each frame is a 4-byte big-endian length, then a type byte and its body (the length
// counts both). The dialler's first frame is a join naming the topic; the listener answers with
// an accept or a refusal, then both sides send data and neighbour lists until the stream ends.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "p2p/types.hpp"

namespace qv::gossip {

using TopicId = std::array<std::uint8_t, 32>;

enum class FrameType : std::uint8_t { join = 1, accept = 2, refuse = 3, data = 4, neighbors = 5 };

// Why a join was refused.
enum class RefuseReason : std::uint8_t { not_subscribed = 1, full = 2, duplicate = 3 };
std::string_view refuse_text(RefuseReason r);

// Node ids carried in one list at most.
inline constexpr std::size_t kMaxListedPeers = 64;
inline constexpr std::size_t kFrameHeader = 5;

struct JoinFrame {
    TopicId topic{};
};
struct AcceptFrame {};
struct RefuseFrame {
    RefuseReason reason = RefuseReason::full;
    std::vector<p2p::NodeId> peers;  // where the dialler may try instead
};
struct DataFrame {
    Bytes content;
};
struct NeighborsFrame {
    std::vector<p2p::NodeId> peers;
};
using Frame = std::variant<JoinFrame, AcceptFrame, RefuseFrame, DataFrame, NeighborsFrame>;

// The whole frame, header included.
Bytes encode_frame(const Frame& f);
Bytes encode_data_frame(ByteView content);

// The length field of a header: what follows it (type and body). An error when it is 0 or more
// than `limit`.
Result<std::uint32_t> frame_length(std::span<const std::uint8_t, 4> header, std::uint32_t limit);
// Decodes a type byte and body (what the length counted).
Result<Frame> decode_frame(ByteView type_and_body);

// The length limit of a link's frames for a largest message content.
std::uint32_t frame_limit(std::size_t max_message_size);

}  // namespace qv::gossip
