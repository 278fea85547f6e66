// The address record's reader on arbitrary input, as a lookup service or a neighbour on the LAN
// would hand it over: it refuses or accepts without fault, what it accepts keeps the record's
// bounds, and a record signed from the input's fields reads back as it was. The lookup service's
// store takes the input as a published record, and the HTTP head readers take it as text.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "crypto/ed25519.hpp"
#include "relay/lookup_record.hpp"
#include "relay/lookup_store.hpp"
#include "relay/protocol.hpp"

using namespace qv;
using namespace qv::relay;

namespace {

const crypto::SecretKey& key() {
    static const crypto::SecretKey k = crypto::SecretKey::from_seed(crypto::Seed{7});
    return k;
}

// A record whose fields come from the input's bytes.
AddressRecord record_of(ByteView in) {
    AddressRecord r;
    r.id = key().public_key();
    std::size_t at = 0;
    auto next = [&]() -> std::uint8_t { return at < in.size() ? in[at++] : 0; };
    for (int i = 0; i < 8; ++i) r.signed_at_ms = r.signed_at_ms << 8 | next();
    const std::size_t count = next() % (kMaxRecordAddrs + 1);
    for (std::size_t i = 0; i < count; ++i) {
        SocketAddr a;
        if (next() & 1) {
            std::array<std::uint8_t, 16> b;
            for (auto& x : b) x = next();
            a.ip = IpAddr::v6(b);
        } else {
            std::array<std::uint8_t, 4> b;
            for (auto& x : b) x = next();
            a.ip = IpAddr::v4(b);
        }
        a.port = static_cast<std::uint16_t>(next() << 8 | next());
        a.port = a.port == 0 ? 1 : a.port;
        r.direct.push_back(a);
    }
    const std::size_t url = next() % 64;
    if (url > 0) {
        std::string u;
        for (std::size_t i = 0; i < url; ++i) u.push_back(static_cast<char>('!' + next() % 94));
        r.relay_url = u;
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView in(data, size);
    if (auto r = address_record_read(in)) {
        if (in.size() > kMaxRecordSize || r->direct.size() > kMaxRecordAddrs) std::abort();
        if (r->relay_url && (r->relay_url->empty() || r->relay_url->size() > kMaxRecordRelayUrl))
            std::abort();
        for (auto& a : r->direct)
            if (a.port == 0) std::abort();
    }
    const AddressRecord made = record_of(in);
    auto wire = address_record_sign(made, key());
    if (!wire) std::abort();
    auto back = address_record_read(*wire);
    if (!back || *back != made) std::abort();

    LookupLimits limits;
    limits.max_records = 4;
    LookupStore store(limits);
    (void)store.publish(key().public_key(), in, IpAddr(), 0);
    if (store.records() > 0 && store.bytes() > kMaxRecordSize) std::abort();

    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto n = http_head_length(text)) {
        (void)parse_request_head(text.substr(0, *n));
        (void)parse_response_head(text.substr(0, *n));
    }
    (void)lookup_target_id(text);
    return 0;
}
