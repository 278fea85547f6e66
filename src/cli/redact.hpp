#pragma once
// What a private report leaves out: the user's home folders, written "~", and every IP address
// that could tell the computer or its networks, written as its kind ("<public IPv4>"). Addresses
// that tell nothing (unspecified, loopback, the well-known public resolvers) stay. Pure text
// functions: they never fail, and a text with nothing to replace comes back as it was.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.hpp"

namespace qv::cli {

// The placeholder of the address's kind; none for an address that is kept. An IPv4-mapped IPv6
// address takes its IPv4 address's kind and is never kept.
std::optional<std::string_view> redact_address(const IpAddr& address);

// Every address in the text that stands as a whole (not inside a word), with or without a port,
// in brackets or with a zone, replaced by its placeholder.
std::string redact_addresses(std::string_view text);

// Each home folder, where it stands as a whole path (not inside a longer name or path), as "~".
std::string redact_homes(std::string_view text, const std::vector<std::string>& homes);

}  // namespace qv::cli
