#pragma once
// The texts the owner's commands read and show: names in quoted form, node ids as given on the
// command line and in their short form.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "control/types.hpp"

namespace qv::cli {

// A node id as given on the command line: 64 lower-case hexadecimal digits, else the base32 form
// of its 32 bytes in either case; it must be an Ed25519 public key. Fails with "bad node ID {}"
// over the reason.
Result<control::NodeId> parse_node_id_arg(std::string_view text);

}  // namespace qv::cli
