#pragma once
// Set texts as a router reads them: the check that a text is exactly a set's canonical form for
// the hash expected of it, and the [[set]] files the configuration names. A set file is read
// only when it is a regular file, and only so far: a FIFO would block the start, and a file
// that holds more than a set may is refused before it is parsed.

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "control/prefix_set.hpp"
#include "daemon/access/router.hpp"
#include "daemon/config/config.hpp"

namespace qv::daemon::access {

// The most a set file may hold: room for the most prefixes a set may have, each on a line with
// a comment of its own.
inline constexpr std::size_t kSetFileLimit = std::size_t(64) << 20;

// The prefixes and hash of `bytes` when they are UTF-8 and exactly the canonical text of a set
// whose hash is `expected`. Errors: "not text", the parse error's own text, or "not a set's
// canonical form".
Result<control::PrefixSet> set_text_parse(std::string_view bytes, const SetHash& expected);

// One Set per entry, in entry order. The first failure ends the reading: "reading the set {name},
// {path}" over why the file could not be read, or "the set {name}, {path}" over the parse error.
Result<std::vector<Set>> read_configured_sets(const std::vector<config::SetConfig>& entries);

}  // namespace qv::daemon::access
