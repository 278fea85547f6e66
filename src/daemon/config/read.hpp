#pragma once
// Reading a parsed TOML document into `Config`, table by table and key by key. Every table has a
// fixed list of keys, matched exactly; the first failure ends the reading and carries one message
// with the place in the file of the key or value concerned. Nothing here reads files or logs.

#include <expected>
#include <string>

#include <toml++/toml.h>

#include "daemon/config/config.hpp"

namespace qv::daemon::config {

struct ReadFailure {
    std::string message;
    toml::source_region where;  // begin.line == 0 when the place is unknown
};

template <class T>
using Read = std::expected<T, ReadFailure>;

// The root table of a parsed document. Leaves `member_routes` and `router_routes` empty: those
// are the load's (config_parse_and_check).
Read<Config> config_read_root(const toml::table& root);

// The forms of values in messages, shared with the checks.
// The reason of a URL failure with the quoted text: "{}: {}".
std::string url_failure(std::string_view reason, std::string_view text);

// Node ids in the configuration: 64 lower-case hexadecimal digits or 52 base32 characters.
std::expected<control::NodeId, std::string> parse_node_id(std::string_view text);
// Socket addresses: "a.b.c.d:port" or "[v6]:port" / "[v6%zone]:port".
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

}  // namespace qv::daemon::config
