#pragma once
// RFC 4648 base32: written in lower case without padding; read in either case, no padding,
// only lengths that a whole number of bytes can produce (mod 8 in {0, 2, 4, 5, 7}) and with
// the unused trailing bits zero, so that each byte string has exactly one text.

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace qv {

std::string base32_encode(ByteView bytes);
std::optional<Bytes> base32_decode(std::string_view text);

}  // namespace qv
