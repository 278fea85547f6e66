#pragma once
// The command-line record: the daemon's socket, the JSON switch and the one command with its
// values, as the process's arguments give them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/ip.hpp"
#include "cli/args.hpp"
#include "cli/network_args.hpp"
#include "control/types.hpp"

namespace qv::cli {

struct Status {
    friend bool operator==(const Status&, const Status&) = default;
};
struct Stop {
    std::string unit;
    friend bool operator==(const Stop&, const Stop&) = default;
};
struct Start {
    std::string unit;
    friend bool operator==(const Start&, const Start&) = default;
};
struct Restart {
    std::string unit;
    friend bool operator==(const Restart&, const Restart&) = default;
};
struct KeepClosed {
    friend bool operator==(const KeepClosed&, const KeepClosed&) = default;
};
struct Peers {
    friend bool operator==(const Peers&, const Peers&) = default;
};
struct Ping {
    std::string peer;
    std::uint32_t count = 3;
    std::uint64_t timeout = 10;  // seconds
    friend bool operator==(const Ping&, const Ping&) = default;
};
struct Reload {
    friend bool operator==(const Reload&, const Reload&) = default;
};
struct Members {
    friend bool operator==(const Members&, const Members&) = default;
};
struct Links {
    friend bool operator==(const Links&, const Links&) = default;
};
struct Route {
    IpAddr address;
    friend bool operator==(const Route&, const Route&) = default;
};
struct Join {
    std::string ticket;
    friend bool operator==(const Join&, const Join&) = default;
};
struct Leave {
    friend bool operator==(const Leave&, const Leave&) = default;
};
struct Attach {
    std::string ticket;
    std::optional<std::string> registrar;
    std::filesystem::path config;
    std::string unit;
    std::optional<std::filesystem::path> state_dir;
    friend bool operator==(const Attach&, const Attach&) = default;
};
struct Detach {
    std::filesystem::path config;
    std::string unit;
    std::optional<std::filesystem::path> state_dir;
    std::optional<control::NetworkId> network;
    friend bool operator==(const Detach&, const Detach&) = default;
};
struct Exit {
    std::optional<std::string> member;
    std::filesystem::path config;
    std::string unit;
    friend bool operator==(const Exit&, const Exit&) = default;
};
struct Customers {
    bool attached = false;
    friend bool operator==(const Customers&, const Customers&) = default;
};
struct Report {
    std::string unit;
    bool is_private = false;  // `--private`
    friend bool operator==(const Report&, const Report&) = default;
};
struct Hash {
    std::filesystem::path file;
    friend bool operator==(const Hash&, const Hash&) = default;
};
using SetCommand = std::variant<Hash>;
struct Set {
    SetCommand command;
    friend bool operator==(const Set&, const Set&) = default;
};
struct Network {
    std::filesystem::path dir;
    bool offline = false;
    bool force = false;
    NetworkCommand command;
    friend bool operator==(const Network&, const Network&) = default;
};

// The twenty commands, in the order of the command tree; the index is the command's number.
using CliCommand = std::variant<Status, Stop, Start, Restart, KeepClosed, Peers, Ping, Reload, Members, Links,
                                Route, Join, Leave, Attach, Detach, Exit, Customers, Report, Set, Network>;

struct Cli {
    std::filesystem::path socket;
    bool json = false;
    CliCommand command;
    friend bool operator==(const Cli&, const Cli&) = default;
};

// `args` holds the program's path first. Without a record, the run ends as the ParseExit says:
// help or version output (status 0), or a refusal or the help on standard error (status 2).
std::expected<Cli, ParseExit> cli_parse(const std::vector<std::string>& args, const EnvLookup& env);

// The conversion of the `network` command's matches (its own options already taken out). The
// error is the message, which the caller formats against the tree.
std::expected<NetworkCommand, std::string> cli_parse_network_command(Matches network);

// The process's own arguments and environment: prints what cli_parse gives and ends the process
// when there is no record.
Cli cli_parse_command_line(int argc, char** argv);

}  // namespace qv::cli
