#pragma once
// DHCPv4 messages (BOOTP with the options after the magic cookie) as values. Decoding bounds
// every length by the bytes at hand and refuses what this router never needs to read: an option
// running past the datagram, a message without an end option, and option overload (the options
// moved into the sname and file fields), so nothing outside the options area is taken for one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"

namespace qv::router {

inline constexpr std::uint8_t kBootRequest = 1;
inline constexpr std::uint8_t kBootReply = 2;
inline constexpr std::uint8_t kHtypeEthernet = 1;
inline constexpr std::uint16_t kBroadcastFlag = 0x8000;
// The fixed part (236 bytes) and the magic cookie.
inline constexpr std::size_t kFixedSize = 236;
inline constexpr std::size_t kHeaderSize = kFixedSize + 4;
// What a receive takes in; a longer datagram is read as its first 1500 bytes.
inline constexpr std::size_t kDatagramLimit = 1500;

enum class MessageType : std::uint8_t {
    discover = 1,
    offer = 2,
    request = 3,
    decline = 4,
    ack = 5,
    nak = 6,
    release = 7,
    inform = 8,
};

namespace option {
inline constexpr std::uint8_t kPad = 0;
inline constexpr std::uint8_t kSubnetMask = 1;
inline constexpr std::uint8_t kRouter = 3;
inline constexpr std::uint8_t kDns = 6;
inline constexpr std::uint8_t kNtp = 42;
inline constexpr std::uint8_t kRequestedAddress = 50;
inline constexpr std::uint8_t kLeaseTime = 51;
inline constexpr std::uint8_t kOverload = 52;
inline constexpr std::uint8_t kMessageType = 53;
inline constexpr std::uint8_t kServerId = 54;
inline constexpr std::uint8_t kParameterList = 55;
inline constexpr std::uint8_t kRenewalTime = 58;
inline constexpr std::uint8_t kRebindingTime = 59;
inline constexpr std::uint8_t kEnd = 255;
}  // namespace option

using Mac = std::array<std::uint8_t, 6>;

struct DhcpOption {
    std::uint8_t code = 0;
    std::vector<std::uint8_t> value;
    friend bool operator==(const DhcpOption&, const DhcpOption&) = default;
};

struct DhcpMessage {
    std::uint8_t op = kBootRequest;
    std::uint8_t htype = kHtypeEthernet;
    std::uint8_t hlen = 6;
    std::uint8_t hops = 0;
    std::uint32_t xid = 0;
    std::uint16_t secs = 0;
    std::uint16_t flags = 0;
    IpAddr ciaddr, yiaddr, siaddr, giaddr;
    std::array<std::uint8_t, 16> chaddr{};
    std::vector<DhcpOption> options;  // in wire order, pads and the end left out

    Mac mac() const;
    void set_mac(const Mac& m);

    // The first option of that code.
    const DhcpOption* find(std::uint8_t code) const;
    std::optional<MessageType> type() const;
    // An option of exactly four bytes, as an address or a number.
    std::optional<IpAddr> address(std::uint8_t code) const;
    std::optional<std::uint32_t> u32(std::uint8_t code) const;
    // All addresses of a list option (a trailing partial address is left out).
    std::vector<IpAddr> addresses(std::uint8_t code) const;

    DhcpMessage& put(std::uint8_t code, std::vector<std::uint8_t> value);
    DhcpMessage& put_type(MessageType t);
    DhcpMessage& put_address(std::uint8_t code, const IpAddr& a);
    DhcpMessage& put_addresses(std::uint8_t code, const std::vector<IpAddr>& list);
    DhcpMessage& put_u32(std::uint8_t code, std::uint32_t v);

    friend bool operator==(const DhcpMessage&, const DhcpMessage&) = default;
};

// At most the first kDatagramLimit bytes are read. Errors name what is wrong with the datagram.
Result<DhcpMessage> dhcp_decode(std::span<const std::uint8_t> bytes);
// Options longer than 255 bytes, or addresses of another family, cannot be encoded. The message
// is padded to 300 bytes, the least a BOOTP relay or old client takes.
Result<std::vector<std::uint8_t>> dhcp_encode(const DhcpMessage& m);

// The mask of a prefix length (leading one bits), in host order.
std::uint32_t prefix_mask(unsigned len);

}  // namespace qv::router
