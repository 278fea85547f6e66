#pragma once
// DNS messages written as text for the tests, through ldns's own reader.

#include <cstdlib>
#include <string>
#include <vector>

#include <ldns/ldns.h>

#include "dns/message.hpp"

namespace qv::dns::testing {

inline ldns_rr* rr(const std::string& text) {
    ldns_rr* out = nullptr;
    if (ldns_rr_new_frm_str(&out, text.c_str(), 0, nullptr, nullptr) != LDNS_STATUS_OK) std::abort();
    return out;
}

inline ldns_rr* question_rr(const std::string& text) {
    ldns_rr* out = nullptr;
    if (ldns_rr_new_question_frm_str(&out, text.c_str(), nullptr, nullptr) != LDNS_STATUS_OK) std::abort();
    return out;
}

// A query for `name` `type` with id `id`; `edns` payload 0: none.
inline Message query(const std::string& name, ldns_rr_type type, std::uint16_t id = 0x1234,
                     std::uint16_t edns = 0, bool dnssec_ok = false) {
    ldns_pkt* p = nullptr;
    if (ldns_pkt_query_new_frm_str(&p, name.c_str(), type, LDNS_RR_CLASS_IN, LDNS_RD) != LDNS_STATUS_OK)
        std::abort();
    ldns_pkt_set_id(p, id);
    if (edns) {
        ldns_pkt_set_edns_udp_size(p, edns);
        ldns_pkt_set_edns_do(p, dnssec_ok);
        p->_edns_present = 1;
    }
    return Message(p);
}

// The answer to `q` with `records` in its answer section and `authority` in its authority.
inline Message answer(const Message& q, const std::vector<std::string>& records,
                      const std::vector<std::string>& authority = {}, std::uint8_t rcode = 0) {
    Message m = q.clone();
    ldns_pkt_set_qr(m.get(), true);
    ldns_pkt_set_rcode(m.get(), rcode);
    for (const auto& r : records) ldns_pkt_push_rr(m.get(), LDNS_SECTION_ANSWER, rr(r));
    for (const auto& r : authority) ldns_pkt_push_rr(m.get(), LDNS_SECTION_AUTHORITY, rr(r));
    return m;
}

inline std::vector<std::uint32_t> ttls(const Message& m) {
    std::vector<std::uint32_t> out;
    for (ldns_rr_list* l :
         {ldns_pkt_answer(m.get()), ldns_pkt_authority(m.get()), ldns_pkt_additional(m.get())})
        for (std::size_t i = 0; l && i < ldns_rr_list_rr_count(l); ++i)
            out.push_back(ldns_rr_ttl(ldns_rr_list_rr(l, i)));
    return out;
}

}  // namespace qv::dns::testing
