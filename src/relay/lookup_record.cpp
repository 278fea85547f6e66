#include "relay/lookup_record.hpp"

#include <algorithm>
#include <cstring>

#include "base/endian.hpp"
#include "base/hex.hpp"

namespace qv::relay {

namespace {

constexpr std::string_view kMagic = "QVAR";
constexpr std::uint8_t kRecordVersion = 1;
constexpr std::size_t kSignatureSize = 64;
// magic, version, id, time, relay length, address count, signature
constexpr std::size_t kFixedSize = 4 + 1 + 32 + 8 + 2 + 1 + kSignatureSize;

bool printable_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

Bytes signed_message(ByteView body) {
    Bytes m(kRecordContext.begin(), kRecordContext.end());
    append(m, body);
    return m;
}

void put_u64(Bytes& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A cursor that fails rather than reads past the end.
struct Reader {
    ByteView in;
    std::size_t at = 0;
    bool take(std::size_t n, ByteView& out) {
        if (in.size() - at < n) return false;
        out = in.subspan(at, n);
        at += n;
        return true;
    }
};

}  // namespace

Result<Bytes> address_record_sign(const AddressRecord& r, const crypto::SecretKey& key) {
    if (key.public_key() != r.id)
        return fail("the address record names another node than the key signing it");
    if (r.direct.size() > kMaxRecordAddrs)
        return fail("an address record holds at most {} addresses, not {}", kMaxRecordAddrs, r.direct.size());
    const std::string relay = r.relay_url.value_or("");
    if (r.relay_url && (relay.empty() || relay.size() > kMaxRecordRelayUrl || !printable_ascii(relay)))
        return fail("the relay URL of an address record must be 1 to {} printable ASCII characters",
                    kMaxRecordRelayUrl);
    Bytes out(kMagic.begin(), kMagic.end());
    out.push_back(kRecordVersion);
    append(out, r.id);
    put_u64(out, r.signed_at_ms);
    out.push_back(static_cast<std::uint8_t>(relay.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(relay.size()));
    append(out, as_bytes(relay));
    out.push_back(static_cast<std::uint8_t>(r.direct.size()));
    for (const auto& a : r.direct) {
        if (a.port == 0) return fail("the address {} of an address record has no port", a);
        out.push_back(a.ip.is_v4() ? 4 : 6);
        append(out, ByteView(a.ip.data(), a.ip.size()));
        out.push_back(static_cast<std::uint8_t>(a.port >> 8));
        out.push_back(static_cast<std::uint8_t>(a.port));
    }
    const auto sig = key.sign(signed_message(out));
    append(out, sig);
    if (out.size() > kMaxRecordSize)
        return fail("the address record is {} bytes, over the {} an address record may have", out.size(),
                    kMaxRecordSize);
    return out;
}

Result<AddressRecord> address_record_read(ByteView bytes) {
    if (bytes.size() > kMaxRecordSize)
        return fail("the address record is {} bytes, over the {} an address record may have", bytes.size(),
                    kMaxRecordSize);
    if (bytes.size() < kFixedSize) return fail("the address record is cut short");
    Reader r{bytes};
    ByteView v;
    r.take(4, v);
    if (as_chars(v) != kMagic) return fail("not an address record");
    r.take(1, v);
    if (v[0] != kRecordVersion)
        return fail("an address record of version {}, which this node does not read", v[0]);
    AddressRecord rec;
    r.take(32, v);
    std::memcpy(rec.id.data(), v.data(), 32);
    r.take(8, v);
    rec.signed_at_ms = static_cast<std::uint64_t>(load_be32(v.data())) << 32 | load_be32(v.data() + 4);
    r.take(2, v);
    const std::size_t relay_len = load_be16(v.data());
    if (relay_len > kMaxRecordRelayUrl) return fail("the address record's relay URL is too long");
    if (!r.take(relay_len, v)) return fail("the address record is cut short");
    if (relay_len > 0) {
        std::string url(as_chars(v));
        if (!printable_ascii(url)) return fail("the address record's relay URL is not printable ASCII");
        rec.relay_url = std::move(url);
    }
    if (!r.take(1, v)) return fail("the address record is cut short");
    const std::size_t count = v[0];
    if (count > kMaxRecordAddrs)
        return fail("the address record holds {} addresses, over the {} it may", count, kMaxRecordAddrs);
    for (std::size_t i = 0; i < count; ++i) {
        if (!r.take(1, v)) return fail("the address record is cut short");
        const std::uint8_t family = v[0];
        if (family != 4 && family != 6) return fail("the address record has an address of family {}", family);
        SocketAddr a;
        if (!r.take(family == 4 ? 4 : 16, v)) return fail("the address record is cut short");
        if (family == 4) {
            std::array<std::uint8_t, 4> b;
            std::memcpy(b.data(), v.data(), 4);
            a.ip = IpAddr::v4(b);
        } else {
            std::array<std::uint8_t, 16> b;
            std::memcpy(b.data(), v.data(), 16);
            a.ip = IpAddr::v6(b);
        }
        if (!r.take(2, v)) return fail("the address record is cut short");
        a.port = load_be16(v.data());
        if (a.port == 0) return fail("the address record has an address without a port");
        rec.direct.push_back(a);
    }
    if (bytes.size() - r.at != kSignatureSize)
        return fail("the address record has {} bytes where its signature of 64 should be",
                    bytes.size() - r.at);
    crypto::Signature sig;
    std::memcpy(sig.data(), bytes.data() + r.at, kSignatureSize);
    if (!crypto::is_prime_order_point(rec.id)) return fail("the address record's node id is not a valid key");
    if (!crypto::verify(rec.id, signed_message(bytes.first(r.at)), sig))
        return fail("the address record's signature does not verify under node {}", short_id(rec.id));
    return rec;
}

Status address_record_fresh(const AddressRecord& r, std::uint64_t now_ms) {
    const auto lifetime = static_cast<std::uint64_t>(kRecordLifetime.count());
    const auto skew = static_cast<std::uint64_t>(kRecordClockSkew.count());
    if (r.signed_at_ms > now_ms && r.signed_at_ms - now_ms > skew)
        return fail("the address record of node {} is signed {} s ahead of this clock", short_id(r.id),
                    (r.signed_at_ms - now_ms) / 1000);
    if (r.signed_at_ms < now_ms && now_ms - r.signed_at_ms > lifetime)
        return fail(
            "the address record of node {} has expired: it was signed {} s ago, and records count for {} s",
            short_id(r.id), (now_ms - r.signed_at_ms) / 1000, lifetime / 1000);
    return {};
}

Result<AddressRecord> address_record_accept(ByteView bytes, const crypto::PublicKey& expected,
                                            std::uint64_t now_ms) {
    QV_TRY(auto rec, address_record_read(bytes));
    if (rec.id != expected)
        return fail("the address record is node {}'s, not node {}'s", short_id(rec.id), short_id(expected));
    QV_TRY_VOID(address_record_fresh(rec, now_ms));
    return rec;
}

}  // namespace qv::relay
