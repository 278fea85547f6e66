#pragma once
// BLAKE3 (the reference C implementation): hashing and key derivation.

#include <array>
#include <cstdint>
#include <string_view>

#include "base/bytes.hpp"

namespace qv::crypto {

using Hash = std::array<std::uint8_t, 32>;

Hash blake3(ByteView data);
// BLAKE3's derive_key mode: `context` is a fixed, application-wide string.
Hash blake3_derive_key(std::string_view context, ByteView material);

class Blake3 {
public:
    Blake3();
    void update(ByteView data);
    Hash finalize() const;

private:
    alignas(8) std::array<std::uint8_t, 1920> state_;  // holds a blake3_hasher (checked in the .cpp)
};

}  // namespace qv::crypto
