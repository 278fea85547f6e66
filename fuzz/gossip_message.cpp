// The gossip message reader on arbitrary bytes: it must refuse or accept without crashing; what
// it accepts must re-encode to the same body, keep the record, and pass the payload rules.
// The input is also taken as a body from a fixed sender and signed, so that inputs reach the
// payload rules and the signature check, not just the decoder.

#include <cstdint>
#include <cstdlib>

#include "control/gossip.hpp"

using namespace qv;
using namespace qv::control;

namespace {

void check(ByteView record) {
    auto r = read_gossip_message(record);
    if (!r) {
        (void)r.error().to_string();
        return;
    }
    Bytes body;
    write_gossip_body(r->message, body);
    if (body.size() != record.size() - 64 || !std::equal(body.begin(), body.end(), record.begin() + 64))
        std::abort();
    if (r->record.size() != record.size() || !std::equal(r->record.begin(), r->record.end(), record.begin()))
        std::abort();
    if (gossip_payload_check(r->message.payload, r->message.sender)) std::abort();
    (void)gossip_topic(r->message.network);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check(ByteView(data, size));
    if (size > 64 + 64 && size <= gossip_max_size) {
        static const auto sender = crypto::SecretKey::from_seed(crypto::Seed{7});
        Bytes body(data + 64, data + size);
        auto pk = sender.public_key();
        std::copy(pk.begin(), pk.end(), body.begin() + 32);
        Bytes record = sign_record(sender, gossip_context, body);
        check(record);
    }
    return 0;
}
