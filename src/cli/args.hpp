#pragma once
// A small command-line parser: a tree of commands with options, positional values, defaults,
// environment fallbacks and typed value parsers; it matches the process's arguments against the
// tree and renders help, usage, version output and its refusals. Nothing is printed here: a match
// gives the values, or the text and the exit status the program ends with.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/ip.hpp"
#include "cli/network_args.hpp"
#include "control/types.hpp"

namespace qv::cli {

// What a value parser produces. A text is a std::string (valid UTF-8), a path the bytes as the
// system passed them; the pool of `network customer pool` is an optional prefix.
using ArgValue =
    std::variant<bool, std::string, std::filesystem::path, std::uint32_t, std::uint64_t, IpAddr,
                 control::NetworkId, IpPrefix, Ipv4Choice, control::Destination, std::optional<IpPrefix>>;

// Reads one argument; an error is the reason shown after "invalid value '{}' for '{}': ".
struct ValueParser {
    bool needs_utf8 = true;  // false only for paths
    std::function<std::expected<ArgValue, std::string>(std::string_view)> parse;
};

ValueParser text_value();
ValueParser path_value();
ValueParser u32_value();
ValueParser u64_value();
ValueParser ip_addr_value();
ValueParser network_id_value();

enum class ArgAction {
    set,     // one value, at most once
    append,  // one value per occurrence, any number of occurrences
    flag,    // no value: true when given
    many,    // a positional taking every remaining positional word
};

struct Arg {
    std::string id;
    std::string long_name;  // empty for a positional value
    char short_name = 0;
    std::string value_name;
    std::string help;
    ArgAction action = ArgAction::set;
    ValueParser parser;
    std::optional<std::string> default_value;
    std::string env;
    bool required = false;
    bool global = false;
    std::string required_unless;  // an id whose presence makes this one unnecessary
    std::string conflicts_with;   // an id that cannot be given with this one

    bool positional() const { return long_name.empty(); }
};

struct Command {
    std::string name;
    std::string about;
    std::string version;  // the root's only
    bool hidden = false;
    // Given nothing at all, the command shows its help (on standard error, status 2); given other
    // arguments but no subcommand, it is refused.
    bool subcommand_required = false;
    std::vector<Arg> args;
    std::vector<Command> subcommands;

    Command& arg(Arg a) {
        args.push_back(std::move(a));
        return *this;
    }
    Command& subcommand(Command c) {
        subcommands.push_back(std::move(c));
        return *this;
    }
    const Command* find_subcommand(std::string_view n) const;
    const Arg* find_arg(std::string_view id) const;
};

// The values one command matched, by argument id, and the chosen subcommand's own matches.
// Global values are kept at the root's level, wherever they were given.
class Matches {
public:
    // Removes the id's values; nothing when the id has none.
    std::vector<ArgValue> take_all(const std::string& id);
    std::optional<ArgValue> take_one(const std::string& id);
    bool contains(const std::string& id) const { return values_.contains(id); }
    // The chosen subcommand's name and matches, taken out; nothing when none was chosen.
    std::optional<std::pair<std::string, Matches>> take_subcommand();

    void add(const std::string& id, ArgValue v) { values_[id].push_back(std::move(v)); }
    void replace(const std::string& id, ArgValue v) { values_[id] = {std::move(v)}; }
    void set_subcommand(std::string name, Matches m);
    Matches* subcommand_matches() { return sub_ ? sub_->second.get() : nullptr; }

private:
    std::map<std::string, std::vector<ArgValue>> values_;
    std::optional<std::pair<std::string, std::unique_ptr<Matches>>> sub_;
};

// How a run ends without a match: the text for standard output or standard error and the status.
struct ParseExit {
    int status = 0;
    std::string out;
    std::string err;
};

// Reads an environment variable as the system holds it; nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The name usage lines show: the file name of `argv0` when it is UTF-8, else the root's name.
std::string program_name(std::string_view argv0, const Command& root);

// Matches `args` (the process's arguments after the program's own path) against `root`.
std::expected<Matches, ParseExit> match_command_line(const Command& root, const std::string& program,
                                                     const std::vector<std::string>& args,
                                                     const EnvLookup& env);

// The help of the command reached by `path` (names of subcommands below the root).
std::string render_help(const Command& root, const std::string& program, const std::vector<std::string>& path,
                        const EnvLookup& env);
// An error report as the parser writes its own: "error: {}", the usage of the command at `path`
// and the pointer to the help.
std::string render_error(const Command& root, const std::string& program,
                         const std::vector<std::string>& path, std::string_view message);

}  // namespace qv::cli
