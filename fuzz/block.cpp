// The block reader on arbitrary bytes: it must refuse or accept without crashing, and what it
// accepts must re-encode to the same body and agree with the format peek.

#include <cstdint>
#include <cstdlib>

#include "control/block.hpp"

using namespace qv;
using namespace qv::control;

namespace {

void check_record(ByteView record) {
    const std::uint8_t* data = record.data();
    std::size_t size = record.size();
    auto peek = block_format_peek(record);
    auto r = read_signed_block(record);
    if (!r) {
        (void)r.error().to_string();
        return;
    }
    Bytes body = write_block_body(r->block);
    if (body.size() != size - 64 || !std::equal(body.begin(), body.end(), data + 64)) std::abort();
    if (!peek || *peek != r->block.format) std::abort();
    if (r->record.size() != size || r->id() != block_id(record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_record(ByteView(data, size));
    // The input's body signed by the fixture owner (seed 1), so that mutated bodies get past
    // the signature and reach every rule; the corpus's blocks are that owner's.
    if (size > 64) {
        static const crypto::SecretKey owner = [] {
            crypto::Seed seed{};
            seed[0] = 1;
            return crypto::SecretKey::from_seed(seed);
        }();
        check_record(sign_record(owner, block_context, ByteView(data + 64, size - 64)));
    }
    return 0;
}
