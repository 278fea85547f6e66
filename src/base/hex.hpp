#pragma once
// Hexadecimal text: written in lower case, read in either case.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace qv {

std::string to_hex(ByteView bytes);
// The value of one digit in either case; -1 for any other character.
int hex_digit(char c);
// A node id as some log records and messages show it: its first 5 bytes as 10 digits (all of a
// shorter id).
std::string short_id(ByteView id);
// Exactly 2 digits per byte, either case; nullopt on anything else.
std::optional<Bytes> from_hex(std::string_view text);
// As from_hex into a fixed-size buffer; false unless `text` is exactly 2 * out.size() digits.
bool from_hex_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace qv
