#pragma once
// A DNS message as the server and the forwarder handle it: an owned ldns packet behind a small
// interface, so that the layers above see no ldns type. Decoding is ldns's reading, which accepts
// bytes after a whole message (they are ignored); encoding writes the header, the four sections
// and, when the message has EDNS, one OPT record.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"

struct ldns_struct_pkt;

namespace qv::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeSoa = 6;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint8_t kNoError = 0, kFormErr = 1, kServFail = 2, kNxDomain = 3, kNotImp = 4,
                              kRefused = 5;
// The EDNS payload every record this server writes announces, and the longest answer kept.
inline constexpr std::uint16_t kEdnsPayload = 1232;
inline constexpr std::uint32_t kMaxLifetime = 86400;

class Message {
public:
    Message();  // an empty query: id 0, no flags, no records
    explicit Message(ldns_struct_pkt* owned) : pkt_(owned) {}
    ~Message();
    Message(Message&& o) noexcept : pkt_(o.pkt_) { o.pkt_ = nullptr; }
    Message& operator=(Message&& o) noexcept;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    static Result<Message> decode(ByteView bytes);
    Result<Bytes> encode() const;
    Message clone() const;

    ldns_struct_pkt* get() const { return pkt_; }

    std::uint16_t id() const;
    bool response() const;
    std::uint8_t opcode() const;
    std::uint8_t rcode() const;
    bool truncated() const;
    std::size_t questions() const;
    bool has_edns() const;
    std::uint16_t edns_payload() const;
    bool dnssec_ok() const;

private:
    ldns_struct_pkt* pkt_ = nullptr;
};

// The lifetime of an answer: the smallest answer TTL of a NOERROR answer with records; for an
// empty NOERROR or NXDOMAIN the smallest of min(TTL, MINIMUM) over the authority's SOA records
// (0 without one); 0 for any other RCODE; never above a day.
std::uint32_t answer_lifetime(const Message& m);
// Every TTL of the answer, authority and additional sections above `cap` lowered to it.
void ttls_cap(Message& m, std::uint32_t cap);
// Every TTL of those sections lowered by `age`, to 0 at least.
void ttls_age(Message& m, std::uint32_t age);

}  // namespace qv::dns
