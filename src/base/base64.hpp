#pragma once
// RFC 4648 base64, standard alphabet, with padding on writing and reading.

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace qv {

std::string base64_encode(ByteView bytes);
std::optional<Bytes> base64_decode(std::string_view text);

}  // namespace qv
