#pragma once
// The texts the owner's commands read and show: names in quoted form, node ids as given on the
// command line and in their short form.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "control/types.hpp"

namespace qv::cli {

// The text between double quotes; a double quote and a backslash get a backslash before them,
// tab, line feed, carriage return and NUL are written \t, \n, \r and \0, other control
// characters \u{…} in lower-case hexadecimal. Bytes that are not UTF-8 show as U+FFFD.
std::string quoted_form(std::string_view text);

// A node id as given on the command line: 64 lower-case hexadecimal digits, else the base32 form
// of its 32 bytes in either case; it must be an Ed25519 public key. Fails with "bad node ID {}"
// over the reason.
Result<control::NodeId> parse_node_id_arg(std::string_view text);

}  // namespace qv::cli
