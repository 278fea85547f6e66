// The cache-hit path without ldns: a plain question whose chosen answer is cached is answered from
// the stored wire, patched for the asker (id, flags, the question's letters as asked, OPT, aged
// TTLs). Anything out of the ordinary goes the full way, which stays the reference: the bytes
// here are the ones it would send (a property test holds the two together).
//
// Why the stored wire can be copied: ldns compresses names matching without regard to case, so
// the records after the question encode the same whatever letters the question carries, and
// encoding what it decoded from its own encoding gives the same bytes.

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/endian.hpp"
#include "dns/front.hpp"

namespace qv::dns {
namespace {

constexpr std::uint16_t kTypeOpt = 41;

// The question as the fast path takes it: one question with a name of plain labels, no other
// record than one OPT at the root, nothing after it. ldns reads such a question the same way.
struct Plain {
    std::uint16_t id = 0;
    bool rd = false, cd = false, ad = false;
    ByteView question;  // name, type, class
    bool edns = false;
    std::uint16_t payload = 0;
    Key key;
};

// The end of the plain name at `at` (labels only, within 255 bytes), or none.
std::optional<std::size_t> plain_name_end(ByteView m, std::size_t at) {
    const std::size_t start = at;
    for (;;) {
        if (at >= m.size()) return std::nullopt;
        const std::uint8_t len = m[at];
        if (len == 0) break;
        if (len >= 64) return std::nullopt;
        at += 1 + len;
    }
    ++at;
    if (at - start > 255) return std::nullopt;
    return at;
}

std::optional<Plain> plain_question(ByteView m) {
    if (m.size() < 12 + 5) return std::nullopt;
    // A query (QR 0) of opcode QUERY, one question and no answer or authority records.
    if ((m[2] & 0xF8) != 0 || load_be16(&m[4]) != 1 || load_be16(&m[6]) != 0 || load_be16(&m[8]) != 0)
        return std::nullopt;
    const std::uint16_t additional = load_be16(&m[10]);
    if (additional > 1) return std::nullopt;
    const auto name_end = plain_name_end(m, 12);
    if (!name_end || *name_end + 4 > m.size()) return std::nullopt;
    Plain p;
    p.id = load_be16(&m[0]);
    p.rd = m[2] & 0x01;
    p.ad = m[3] & 0x20;
    p.cd = m[3] & 0x10;
    p.question = m.subspan(12, *name_end + 4 - 12);
    p.key.name.assign(reinterpret_cast<const char*>(&m[12]), *name_end - 12);
    for (char& c : p.key.name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    p.key.query_type = load_be16(&m[*name_end]);
    p.key.query_class = load_be16(&m[*name_end + 2]);
    std::size_t at = *name_end + 4;
    if (additional == 1) {
        // The OPT record: root owner, type, payload, extended RCODE and version, flags, options.
        if (at + 11 > m.size() || m[at] != 0 || load_be16(&m[at + 1]) != kTypeOpt) return std::nullopt;
        p.edns = true;
        p.payload = load_be16(&m[at + 3]);
        p.key.dnssec_ok = m[at + 7] & 0x80;
        at += 11 + load_be16(&m[at + 9]);
    }
    if (at != m.size()) return std::nullopt;
    return p;
}

// The end of the name at `at`, plain or ending in a pointer; none when it runs out.
std::optional<std::size_t> name_end(ByteView m, std::size_t at) {
    for (;;) {
        if (at >= m.size()) return std::nullopt;
        const std::uint8_t len = m[at];
        if (len == 0) return at + 1;
        if ((len & 0xC0) == 0xC0) return at + 2 <= m.size() ? std::optional(at + 2) : std::nullopt;
        if (len >= 64) return std::nullopt;
        at += 1 + len;
    }
}

// The asker's answer from the stored wire `w`, or none when it is not of the expected shape.
std::optional<Bytes> patched(const Bytes& w, const Plain& q, std::uint32_t age) {
    if (w.size() < 12) return std::nullopt;
    const std::uint16_t questions = load_be16(&w[4]);
    const std::size_t records = std::size_t{load_be16(&w[6])} + load_be16(&w[8]) + load_be16(&w[10]);
    std::size_t at = 12;
    if (questions == 1) {
        // The cached question is the asker's but for the letters: the same length, so every
        // compression pointer after it still points where it did.
        const auto end = plain_name_end(w, 12);
        if (!end || *end + 4 != 12 + q.question.size() || *end + 4 > w.size()) return std::nullopt;
        for (std::size_t i = 12; i < *end; ++i) {
            const auto c = static_cast<char>(w[i]);
            if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != q.key.name[i - 12])
                return std::nullopt;
        }
        at = *end + 4;
    } else if (questions != 0 || records != 0) {
        return std::nullopt;
    }
    const std::size_t records_at = at;
    const std::size_t first_additional = std::size_t{load_be16(&w[6])} + load_be16(&w[8]);
    std::uint16_t kept_additional = load_be16(&w[10]);
    std::size_t copy_to = w.size();
    std::vector<std::size_t> ttls;  // offsets in `w`
    for (std::size_t i = 0; i < records; ++i) {
        const auto owner_end = name_end(w, at);
        if (!owner_end || *owner_end + 10 > w.size()) return std::nullopt;
        const std::size_t next = *owner_end + 10 + load_be16(&w[*owner_end + 8]);
        if (next > w.size()) return std::nullopt;
        if (i >= first_additional && load_be16(&w[*owner_end]) == kTypeOpt) {
            // The upstream's OPT, always written last: replaced by this server's own.
            if (next != w.size()) return std::nullopt;
            copy_to = at;
            at = next;
            --kept_additional;
            break;
        }
        ttls.push_back(*owner_end + 4);
        at = next;
    }
    if (at != w.size()) return std::nullopt;
    Bytes out;
    out.reserve(12 + q.question.size() + (copy_to - records_at) + 11);
    out.insert(out.end(), w.begin(), w.begin() + 12);
    out.insert(out.end(), q.question.begin(), q.question.end());
    // 0 but for a cached answer without its question, which has no records to point into it.
    const std::size_t shift = out.size() - records_at;
    out.insert(out.end(), w.begin() + static_cast<std::ptrdiff_t>(records_at),
               w.begin() + static_cast<std::ptrdiff_t>(copy_to));
    for (std::size_t t : ttls) {
        std::uint8_t* p = &out[t + shift];
        const std::uint32_t ttl = load_be32(p);
        store_be32(p, ttl > age ? ttl - age : 0);
    }
    // The header as the asker gets it: its id, a response to QUERY, neither AA nor TC, its RD and
    // CD, recursion available, AD only when the answer has it and the asker wants it.
    store_be16(&out[0], q.id);
    out[2] = static_cast<std::uint8_t>(0x80 | (q.rd ? 0x01 : 0));
    const bool ad = (w[3] & 0x20) && (q.ad || q.key.dnssec_ok);
    out[3] = static_cast<std::uint8_t>(0x80 | (ad ? 0x20 : 0) | (q.cd ? 0x10 : 0) | (w[3] & 0x0F));
    store_be16(&out[4], 1);
    if (q.edns) {
        ++kept_additional;
        const std::uint8_t opt[11] = {0,
                                      0,
                                      kTypeOpt,
                                      kEdnsPayload >> 8,
                                      kEdnsPayload & 0xFF,
                                      0,
                                      0,
                                      static_cast<std::uint8_t>(q.key.dnssec_ok ? 0x80 : 0),
                                      0,
                                      0,
                                      0};
        out.insert(out.end(), opt, opt + sizeof opt);
    }
    store_be16(&out[10], kept_additional);
    return out;
}

}  // namespace

std::optional<Bytes> front_answer_cached(Front& front, ByteView question, bool over_udp,
                                         Clock::time_point now) {
    const auto q = plain_question(question);
    if (!q || canary_question(q->key)) return std::nullopt;
    Bytes wire;
    std::uint32_t age = 0;
    {
        std::lock_guard lock(front.cache_lock);
        auto it = front.cache.entries.find(CacheKey{Origin::chosen(), q->key});
        if (it == front.cache.entries.end()) return std::nullopt;
        Entry& e = it->second;
        age = entry_age(e, now);
        // An expired entry is the full way's to drop and resolve again.
        if (age >= e.ttl) return std::nullopt;
        wire = e.wire;
        cache_touch(front.cache, it);
    }
    auto out = patched(wire, *q, age);
    if (!out) return std::nullopt;
    if (over_udp) {
        const std::size_t bound = q->edns ? std::clamp<std::size_t>(q->payload, 512, kEdnsPayload) : 512;
        // The truncated copy is the full way's to make.
        if (out->size() > bound) return std::nullopt;
    }
    return out;
}

}  // namespace qv::dns
