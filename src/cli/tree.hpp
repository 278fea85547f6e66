#pragma once
// The command tree of `quorvanet`: the root with its global options, the twenty top-level
// commands, and the owner's `network` subcommands, with every help text, default and
// environment variable.

#include <filesystem>
#include <string>
#include <string_view>

#include "cli/args.hpp"

namespace qv::cli {

inline constexpr std::string_view kRootName = "quorvanet-cli";
inline constexpr std::string_view kDefaultSocketPath = "/run/quorvanet/quorvanetd.sock";
inline constexpr std::string_view kDefaultConfigPath = "/etc/quorvanet/quorvanet.toml";
inline constexpr std::string_view kDefaultUnit = "quorvanetd";

// The owner's networks directory by default: $XDG_CONFIG_HOME, else $HOME/.config, else the
// working directory, then quorvanet/networks.
std::filesystem::path owner_networks_dir_default(const EnvLookup& env);

// Value parsers with the owner tools' own refusals.
ValueParser ipv4_or_auto_value();  // "auto" or an IPv4 address
ValueParser destination_value();   // a prefix, or a set's name
ValueParser pool_or_none_value();  // "none" or an IPv4 prefix
ValueParser ipv4_prefix_value();
ValueParser ip_prefix_value();

Command cli_command_root(const EnvLookup& env);
Command cli_command_tree(Command root, const EnvLookup& env);
Command cli_network_command_tree(Command network);
Command cli_customer_command_tree(Command customer);

}  // namespace qv::cli
