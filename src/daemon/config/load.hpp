#pragma once
// Loading the configuration: the file's text, parsed as TOML, read into `Config`, its [[route]]
// entries split, and every check of the whole configuration. Accepted whole or refused at the
// first fault, under "in {}" (the path) and "parsing the configuration" or
// "invalid configuration".

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/toml_depth.hpp"
#include "control/block.hpp"
#include "daemon/config/config.hpp"

namespace qv::daemon::config {

// The file that the daemon writes at its first start when there is none: comments only.
extern const std::string_view kDefaultConfigText;
inline constexpr std::string_view kDefaultConfigPath = "/etc/quorvanet/quorvanet.toml";

// The configuration is a few kilobytes; this refuses what would only exhaust memory.
inline constexpr std::size_t kConfigFileLimit = std::size_t(4) << 20;
// Keys nest at most this deep (header, dotted parts and enclosing inline tables together).
inline constexpr std::size_t kMaxKeyDepth = kTomlMaxKeyDepth;

// The text of a configuration file: a regular file or a character device (/dev/null: empty) of
// at most kConfigFileLimit bytes, valid UTF-8; "reading {}" over the reason.
Result<std::string> config_file_read(const std::filesystem::path& path);

Result<Config> config_parse_and_check(std::string_view text);
Result<Config> config_load_file(const std::filesystem::path& path);

// The start-up's load: a missing file (ENOENT, nothing else) is written with the default text
// and the defaults are used; any other failure to look at the path is "reading {}".
Result<Config> config_load_at_start(const std::filesystem::path& path);

// The blocks of the chain file that `chain` names, in file order; nullopt without `chain`. Not
// verified here: the daemon core checks them when it joins or adopts a chain.
Result<std::optional<std::vector<control::SignedBlock>>> config_read_chain_file(const Config& config);

}  // namespace qv::daemon::config
