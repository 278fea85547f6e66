// The gossip message reader on arbitrary bytes: it must refuse or accept without crashing; what
// it accepts must re-encode to the same body, keep the record, and pass the payload rules.

#include <cstdint>
#include <cstdlib>

#include "control/gossip.hpp"

using namespace qv;
using namespace qv::control;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView record(data, size);
    auto r = read_gossip_message(record);
    if (!r) {
        (void)r.error().to_string();
        return 0;
    }
    Bytes body;
    write_gossip_body(r->message, body);
    if (body.size() != size - 64 || !std::equal(body.begin(), body.end(), data + 64)) std::abort();
    if (r->record.size() != size || !std::equal(r->record.begin(), r->record.end(), data)) std::abort();
    if (gossip_payload_check(r->message.payload, r->message.sender)) std::abort();
    (void)gossip_topic(r->message.network);
    return 0;
}
