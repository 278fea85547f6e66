/*
 * Writes and reads the DNS datagrams by which nodes ask for and announce address records on the
 * local network. Both writers start from the same 12-byte header and a name made from the node's
 * id; the reader turns such a name back into the id and joins the record's pieces. A datagram that
 * breaks its own framing is dropped whole, whereas a well-formed entry of another type or name is
 * only skipped, since other services' traffic shares the group. No state is kept between calls,
 * and signatures are left to the caller.
 */
#include "p2p/mdns_message.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/base32.hpp"
#include "base/endian.hpp"

namespace qv::p2p {

namespace {

constexpr std::uint16_t kTypeTxt = 16;
constexpr std::uint16_t kClassIn = 1;
constexpr std::uint16_t kCacheFlush = 0x8000;
constexpr std::uint32_t kTtl = 120;
// Bounds of what is read: more than a node needs, far less than a datagram could claim.
constexpr std::size_t kMaxRecords = 16;
constexpr std::size_t kMaxPointerJumps = 16;
constexpr std::size_t kMaxNameBytes = 255;

void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Writes each label with its length in front and a zero byte at the end. The 32 bytes of the id
// need 52 base32 digits, which fits the 63 a DNS label may have; the service adds labels of 10, 4
// and 5.
void put_name(Bytes& out, const crypto::PublicKey& id) {
    const std::string first = base32_encode(id);
    out.push_back(static_cast<std::uint8_t>(first.size()));
    append(out, as_bytes(first));
    std::string_view rest = kMdnsService;
    while (!rest.empty()) {
        auto dot = rest.find('.');
        auto label = rest.substr(0, dot);
        out.push_back(static_cast<std::uint8_t>(label.size()));
        append(out, as_bytes(label));
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    out.push_back(0);
}

Bytes header(std::uint16_t flags, std::uint16_t questions, std::uint16_t answers) {
    Bytes out;
    put16(out, 0);
    put16(out, flags);
    put16(out, questions);
    put16(out, answers);
    put16(out, 0);
    put16(out, 0);
    return out;
}

// A name at `at`, its labels joined by dots in lower case; `end` is where the record goes on
// (after the name, or after the first pointer). None when malformed or over the bounds.
std::optional<std::string> read_name(ByteView m, std::size_t at, std::size_t& end) {
    std::string name;
    bool jumped = false;
    std::size_t jumps = 0;
    for (;;) {
        if (at >= m.size()) return std::nullopt;
        const std::uint8_t len = m[at];
        // A pointer: the low 14 bits are an offset from the start of the message, so c0 0c
        // continues at 12. Only the first one sets `end`, because the record goes on behind it
        // wherever it leads. The count of jumps stops a pointer that leads back to itself.
        if ((len & 0xc0) == 0xc0) {
            if (at + 1 >= m.size() || ++jumps > kMaxPointerJumps) return std::nullopt;
            if (!jumped) end = at + 2;
            jumped = true;
            at = static_cast<std::size_t>(len & 0x3f) << 8 | m[at + 1];
            continue;
        }
        if (len & 0xc0) return std::nullopt;
        if (len == 0) {
            if (!jumped) end = at + 1;
            return name;
        }
        if (at + 1 + len > m.size() || name.size() + len + 1 > kMaxNameBytes) return std::nullopt;
        if (!name.empty()) name += '.';
        for (std::size_t i = 0; i < len; ++i) {
            char c = static_cast<char>(m[at + 1 + i]);
            name += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        at += 1 + len;
    }
}

// The node id a name of this service carries.
std::optional<crypto::PublicKey> id_of(std::string_view name) {
    if (name.size() <= kMdnsService.size() + 1 || !name.ends_with(kMdnsService)) return std::nullopt;
    const auto first = name.substr(0, name.size() - kMdnsService.size());
    // The dot must be there, or a longer label merely ending in the service's text would pass.
    if (!first.ends_with('.')) return std::nullopt;
    auto bytes = base32_decode(first.substr(0, first.size() - 1));
    if (!bytes || bytes->size() != 32) return std::nullopt;
    crypto::PublicKey id;
    std::memcpy(id.data(), bytes->data(), 32);
    return id;
}

}  // namespace

Bytes mdns_query(const crypto::PublicKey& id) {
    Bytes out = header(0, 1, 0);
    put_name(out, id);
    put16(out, kTypeTxt);
    put16(out, kClassIn);
    return out;
}

Bytes mdns_announcement(const crypto::PublicKey& id, ByteView record) {
    Bytes out = header(0x8400, 0, 1);
    put_name(out, id);
    put16(out, kTypeTxt);
    put16(out, kClassIn | kCacheFlush);
    put16(out, static_cast<std::uint16_t>(kTtl >> 16));
    put16(out, static_cast<std::uint16_t>(kTtl));
    Bytes txt;
    // A TXT string holds at most 255 bytes, so 600 bytes of record become strings of 255, 255 and
    // 90, in 603 bytes of data. mdns_read joins them again.
    for (std::size_t at = 0; at < record.size(); at += 255) {
        const auto n = std::min<std::size_t>(255, record.size() - at);
        txt.push_back(static_cast<std::uint8_t>(n));
        append(txt, record.subspan(at, n));
    }
    put16(out, static_cast<std::uint16_t>(txt.size()));
    append(out, txt);
    return out;
}

std::optional<MdnsMessage> mdns_read(ByteView m) {
    if (m.size() < 12) return std::nullopt;
    MdnsMessage out;
    out.response = (m[2] & 0x80) != 0;
    const std::size_t qd = load_be16(&m[4]);
    // Added up as size_t, since the sum of three 16-bit counts can exceed 16 bits. Answer,
    // authority and additional records are walked alike.
    const std::size_t records = std::size_t(load_be16(&m[6])) + load_be16(&m[8]) + load_be16(&m[10]);
    if (qd > kMaxRecords || records > kMaxRecords) return std::nullopt;
    std::size_t at = 12;
    for (std::size_t i = 0; i < qd; ++i) {
        std::size_t end = 0;
        auto name = read_name(m, at, end);
        if (!name || end + 4 > m.size()) return std::nullopt;
        const auto type = load_be16(&m[end]);
        at = end + 4;
        if (type != kTypeTxt && type != 255) continue;
        if (auto id = id_of(*name)) out.questions.push_back(*id);
    }
    for (std::size_t i = 0; i < records; ++i) {
        std::size_t end = 0;
        auto name = read_name(m, at, end);
        if (!name || end + 10 > m.size()) return std::nullopt;
        const auto type = load_be16(&m[end]);
        const std::size_t rdlen = load_be16(&m[end + 8]);
        const std::size_t rdata = end + 10;
        if (rdata + rdlen > m.size()) return std::nullopt;
        // Moved on before the filters below, so a skipped record still leaves `at` on the next
        // one.
        at = rdata + rdlen;
        if (type != kTypeTxt) continue;
        auto id = id_of(*name);
        if (!id) continue;
        MdnsAnswer a{*id, {}};
        for (std::size_t p = rdata; p < rdata + rdlen;) {
            const std::size_t n = m[p];
            if (p + 1 + n > rdata + rdlen) return std::nullopt;
            append(a.record, m.subspan(p + 1, n));
            p += 1 + n;
        }
        out.answers.push_back(std::move(a));
    }
    return out;
}

}  // namespace qv::p2p
