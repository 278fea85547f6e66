/*
 * Wraps one ldns packet as an owned value and works out how long an answer may be kept. Packets
 * come in through decode, clone or the default constructor, and the destructor or a move
 * assignment frees them. A move leaves its source with a null packet, which may only be destroyed
 * or assigned to. The TTL helpers walk the record lists in place, so they change the message they
 * are given.
 */
#include "dns/message.hpp"

#include <algorithm>
#include <cstdlib>

#include <ldns/ldns.h>

namespace qv::dns {
namespace {

Error codec_error(ldns_status s) { return Error(ldns_get_errorstr_by_id(s)); }

template <class F>
void each_record(const Message& m, F&& f) {
    for (ldns_rr_list* list :
         {ldns_pkt_answer(m.get()), ldns_pkt_authority(m.get()), ldns_pkt_additional(m.get())}) {
        if (!list) continue;
        for (std::size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) f(ldns_rr_list_rr(list, i));
    }
}

}  // namespace

Message::Message() : pkt_(ldns_pkt_new()) {
    if (!pkt_) std::abort();
}

Message::~Message() {
    if (pkt_) ldns_pkt_free(pkt_);
}

Message& Message::operator=(Message&& o) noexcept {
    if (this != &o) {
        if (pkt_) ldns_pkt_free(pkt_);
        pkt_ = o.pkt_;
        o.pkt_ = nullptr;
    }
    return *this;
}

Result<Message> Message::decode(ByteView bytes) {
    ldns_pkt* p = nullptr;
    const ldns_status s = ldns_wire2pkt(&p, bytes.data(), bytes.size());
    if (s != LDNS_STATUS_OK) {
        // A failed parse may still have set p, so it is freed here before the error goes back.
        if (p) ldns_pkt_free(p);
        return std::unexpected(codec_error(s));
    }
    return Message(p);
}

Result<Bytes> Message::encode() const {
    std::uint8_t* wire = nullptr;
    std::size_t size = 0;
    const ldns_status s = ldns_pkt2wire(&wire, pkt_, &size);
    if (s != LDNS_STATUS_OK) {
        std::free(wire);
        return std::unexpected(codec_error(s));
    }
    // The wire buffer is malloc memory from ldns, so the bytes are copied out and the buffer goes
    // back through free.
    Bytes out(wire, wire + size);
    std::free(wire);
    return out;
}

Message Message::clone() const {
    ldns_pkt* p = ldns_pkt_clone(pkt_);
    if (!p) std::abort();
    return Message(p);
}

std::uint16_t Message::id() const { return ldns_pkt_id(pkt_); }
bool Message::response() const { return ldns_pkt_qr(pkt_); }
std::uint8_t Message::opcode() const { return static_cast<std::uint8_t>(ldns_pkt_get_opcode(pkt_)); }
std::uint8_t Message::rcode() const { return ldns_pkt_get_rcode(pkt_); }
bool Message::truncated() const { return ldns_pkt_tc(pkt_); }
std::size_t Message::questions() const { return ldns_pkt_qdcount(pkt_); }
bool Message::has_edns() const { return ldns_pkt_edns(pkt_); }
std::uint16_t Message::edns_payload() const { return ldns_pkt_edns_udp_size(pkt_); }
// The DO bit lives in the OPT record, so without EDNS the answer is false.
bool Message::dnssec_ok() const { return ldns_pkt_edns(pkt_) && ldns_pkt_edns_do(pkt_); }

std::uint32_t answer_lifetime(const Message& m) {
    std::optional<std::uint32_t> least;
    auto keep = [&](std::uint32_t v) { least = least ? std::min(*least, v) : v; };
    const ldns_rr_list* answers = ldns_pkt_answer(m.get());
    const std::size_t count = answers ? ldns_rr_list_rr_count(answers) : 0;
    if (m.rcode() == kNoError && count > 0) {
        for (std::size_t i = 0; i < count; ++i) keep(ldns_rr_ttl(ldns_rr_list_rr(answers, i)));
    } else if (m.rcode() == kNoError || m.rcode() == kNxDomain) {
        const ldns_rr_list* auth = ldns_pkt_authority(m.get());
        for (std::size_t i = 0; auth && i < ldns_rr_list_rr_count(auth); ++i) {
            const ldns_rr* rr = ldns_rr_list_rr(auth, i);
            // Field 6 of an SOA is MINIMUM, so a record with fewer than seven fields is passed
            // over. A TTL of 3600 with a MINIMUM of 300 keeps 300.
            if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_SOA || ldns_rr_rd_count(rr) < 7) continue;
            keep(std::min(ldns_rr_ttl(rr), ldns_rdf2native_int32(ldns_rr_rdf(rr, 6))));
        }
    }
    return std::min(least.value_or(0), kMaxLifetime);
}

void ttls_cap(Message& m, std::uint32_t cap) {
    each_record(m, [&](ldns_rr* rr) {
        if (ldns_rr_ttl(rr) > cap) ldns_rr_set_ttl(rr, cap);
    });
}

void ttls_age(Message& m, std::uint32_t age) {
    each_record(m, [&](ldns_rr* rr) {
        // The comparison keeps the unsigned subtraction from wrapping: TTL 30 aged by 45 gives 0,
        // not a value near four billion.
        const std::uint32_t t = ldns_rr_ttl(rr);
        ldns_rr_set_ttl(rr, t > age ? t - age : 0);
    });
}

}  // namespace qv::dns
