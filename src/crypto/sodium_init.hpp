#pragma once
// Internal to the crypto layer: libsodium must be initialised once before any call.

namespace qv::crypto {

void ensure_sodium();

}  // namespace qv::crypto
