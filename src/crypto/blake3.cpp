/*
 * Wraps the BLAKE3 C library, holding the hasher as raw bytes in Blake3, so users of the class
 * need no library header. One-shot blake3 runs through that class, while blake3_derive_key sets up
 * its own hasher on the stack.
 */
#include "crypto/blake3.hpp"

#include <new>

#include <blake3.h>

namespace qv::crypto {

static_assert(sizeof(blake3_hasher) <= 1920, "Blake3::state_ is too small for blake3_hasher");
static_assert(alignof(blake3_hasher) <= 8, "Blake3::state_ is not aligned enough for blake3_hasher");

namespace {
blake3_hasher* hasher(std::array<std::uint8_t, 1920>& s) {
    return reinterpret_cast<blake3_hasher*>(s.data());
}
}  // namespace

Hash blake3(ByteView data) {
    Blake3 h;
    h.update(data);
    return h.finalize();
}

Hash blake3_derive_key(std::string_view context, ByteView material) {
    blake3_hasher h;
    blake3_hasher_init_derive_key_raw(&h, context.data(), context.size());
    blake3_hasher_update(&h, material.data(), material.size());
    Hash out;
    blake3_hasher_finalize(&h, out.data(), out.size());
    return out;
}

// Placement new starts the hasher's life inside state_, which has no contents until then; update
// and finalize rely on it.
Blake3::Blake3() { blake3_hasher_init(new (state_.data()) blake3_hasher); }

void Blake3::update(ByteView data) { blake3_hasher_update(hasher(state_), data.data(), data.size()); }

Hash Blake3::finalize() const {
    Hash out;
    // Finalizing does not change the hasher, so more input may follow.
    blake3_hasher_finalize(reinterpret_cast<const blake3_hasher*>(state_.data()), out.data(), out.size());
    return out;
}

}  // namespace qv::crypto
