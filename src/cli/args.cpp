/*
 * Turns argument words into typed values in one left-to-right pass, and builds the help and error
 * texts from the same command tree. The matcher keeps a stack of levels, one per command entered,
 * and each word is read as an option, a subcommand name or a positional value of the top level.
 * When the words run out, the stack is unwound from the deepest command to the root, checking
 * conflicts and required values before filling in fallbacks. A refusal or a help request stops the
 * pass at once with a ParseExit. Commands and arguments are handled as pointers into the caller's
 * tree, which must stay unchanged meanwhile.
 */
#include "cli/args.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"
#include "control/network_id.hpp"

namespace qv::cli {

namespace {

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// Integer texts as the parser reads them: an optional sign, then decimal digits.
enum class IntFault { empty, invalid_digit, too_large, too_small };

// The texts carry no value or argument name; parse_value puts them after its "invalid value"
// prefix.
std::string_view int_fault_text(IntFault f) {
    switch (f) {
    case IntFault::empty: return "cannot parse integer from empty string";
    case IntFault::invalid_digit: return "invalid digit found in string";
    case IntFault::too_large: return "number too large to fit in target type";
    case IntFault::too_small: return "number too small to fit in target type";
    }
    // Reached only by a value that is none of the enumerators; the switch has no default.
    return "";
}

// A lone sign is an invalid digit, not an empty text. The scan stops at the first fault, so a
// number that overflows before a stray letter is reported as too large.
std::expected<std::int64_t, IntFault> parse_i64(std::string_view s) {
    if (s.empty()) return std::unexpected(IntFault::empty);
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
        if (s.empty()) return std::unexpected(IntFault::invalid_digit);
    }
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::unexpected(IntFault::invalid_digit);
        const int d = c - '0';
        // Negative numbers are built downwards from zero, because the magnitude of the minimum,
        // 9223372036854775808, does not fit in a positive int64.
        if (negative) {
            // Tested before multiplying, as signed overflow is undefined. With v =
            // -922337203685477580, the digit 8 gives the bound -922337203685477580 and passes,
            // reaching the minimum exactly; the digit 9 gives -922337203685477579 and is refused.
            if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10)
                return std::unexpected(IntFault::too_small);
            v = v * 10 - d;
        } else {
            // The mirror of the test above: with v = 922337203685477580 the digit 7 still fits,
            // while 8 lowers the bound to 922337203685477579 and is refused.
            if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10)
                return std::unexpected(IntFault::too_large);
            v = v * 10 + d;
        }
    }
    return v;
}

// Accepts a leading '+' but no '-', so "-1" fails as an invalid digit rather than as too small.
std::expected<std::uint64_t, IntFault> parse_u64(std::string_view s) {
    if (s.empty()) return std::unexpected(IntFault::empty);
    if (s.front() == '+') {
        s.remove_prefix(1);
        if (s.empty()) return std::unexpected(IntFault::invalid_digit);
    }
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::unexpected(IntFault::invalid_digit);
        const unsigned d = static_cast<unsigned>(c - '0');
        // Unsigned arithmetic would wrap silently, so the bound is checked first: after
        // 1844674407370955161 the digit 5 reaches the maximum and 6 is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
            return std::unexpected(IntFault::too_large);
        v = v * 10 + d;
    }
    return v;
}

// Untrusted text in a report: never raw bytes or control characters on the terminal.
std::string shown(std::string_view raw) { return escape_controls(raw); }

// "--count <COUNT>", "--json", "<PEER>": how reports name an argument.
std::string arg_display(const Arg& a) {
    if (a.positional()) return fmt::format("<{}>", a.value_name);
    if (a.action == ArgAction::flag) return fmt::format("--{}", a.long_name);
    return fmt::format("--{} <{}>", a.long_name, a.value_name);
}

// How usage lines and the help's argument list show a positional value.
std::string positional_usage(const Arg& a) {
    // An argument with a required_unless can be left out in some calls, so it is shown in square
    // brackets like an optional one.
    const bool needed = a.required && a.required_unless.empty();
    std::string s = needed ? fmt::format("<{}>", a.value_name) : fmt::format("[{}]", a.value_name);
    if (a.action == ArgAction::many) s += "...";
    return s;
}

// Without a short name, four spaces stand where "-x, " would be, so the long names line up in one
// column.
std::string option_left(const Arg& a) {
    std::string s = a.short_name ? fmt::format("-{}, ", a.short_name) : std::string("    ");
    s += "--" + a.long_name;
    if (a.action != ArgAction::flag) s += fmt::format(" <{}>", a.value_name);
    return s;
}

// Counts with utf8_count, as write_rows does for the column width; mixing it with byte lengths
// would shift rows holding non-ASCII text. A text already wide enough is returned unchanged, never
// cut.
std::string pad(std::string s, std::size_t width) {
    const std::size_t n = utf8_count(s);
    if (n < width) s.append(width - n, ' ');
    return s;
}

struct Row {
    std::string left;
    std::string right;
};

// An empty section writes nothing, not even its heading. The heading begins with a newline, which
// makes the blank line between sections.
void write_rows(std::string& out, std::string_view heading, const std::vector<Row>& rows) {
    if (rows.empty()) return;
    std::size_t width = 0;
    for (const Row& r : rows) width = std::max(width, utf8_count(r.left));
    out += fmt::format("\n{}:\n", heading);
    for (const Row& r : rows) {
        // A row without a right-hand text would end in padding, so the trailing spaces are trimmed
        // afterwards.
        std::string line = "  " + pad(r.left, width) + "  " + r.right;
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
}

// The root's global options, which every command below it accepts.
std::vector<const Arg*> globals_of(const Command& root) {
    // The pointers lead into root.args, so the tree must outlive them and gain no arguments while
    // they are in use.
    std::vector<const Arg*> g;
    for (const Arg& a : root.args)
        if (a.global) g.push_back(&a);
    return g;
}

struct Resolved {
    std::vector<const Command*> chain;  // the root first
};

// Follows exact subcommand names down from the root. An empty path gives the root alone, and one
// unknown name makes the whole result empty.
std::optional<Resolved> resolve(const Command& root, const std::vector<std::string>& path) {
    Resolved r{{&root}};
    for (const std::string& n : path) {
        const Command* c = r.chain.back()->find_subcommand(n);
        if (!c) return std::nullopt;
        r.chain.push_back(c);
    }
    return r;
}

std::string command_path(const std::string& program, const std::vector<std::string>& path) {
    std::string s = program;
    for (const std::string& n : path) s += " " + n;
    return s;
}

// "[OPTIONS]" is written even for a command that declares none, because -h is accepted everywhere.
// A command with one required positional PEER gives "prog cmd [OPTIONS] <PEER>".
std::string usage_of(const Command& cmd, const std::string& program, const std::vector<std::string>& path) {
    std::string s = command_path(program, path) + " [OPTIONS]";
    for (const Arg& a : cmd.args)
        if (a.positional()) s += " " + positional_usage(a);
    if (!cmd.subcommands.empty()) s += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
    return s;
}

std::string env_note(const Arg& a, const EnvLookup& env) {
    std::string s;
    if (!a.env.empty()) {
        // The help reads the environment as it is now. An unset variable and an empty one look the
        // same here, as "[env: NAME=]".
        const auto v = env(a.env);
        s += fmt::format(" [env: {}={}]", a.env, v ? shown(*v) : std::string());
    }
    if (a.default_value) s += fmt::format(" [default: {}]", shown(*a.default_value));
    return s;
}

// The help of the "help" word itself, which is not a Command in the tree and so cannot go through
// help_text.
std::string help_of_help(const std::string& program, const std::vector<std::string>& path) {
    std::vector<std::string> p = path;
    p.push_back("help");
    return fmt::format(
        "{}\n\nUsage: {} [COMMAND]...\n\nArguments:\n  [COMMAND]...  Print help for the subcommand(s)\n",
        kHelpAbout, command_path(program, p));
}

std::string help_text(const Command& root, const Command& cmd, const std::string& program,
                      const std::vector<std::string>& path, const EnvLookup& env) {
    std::string out;
    if (!cmd.about.empty()) out += cmd.about + "\n\n";
    out += "Usage: " + usage_of(cmd, program, path) + "\n";

    std::vector<Row> commands;
    for (const Command& c : cmd.subcommands)
        if (!c.hidden) commands.push_back({c.name, c.about});
    // "help" is handled by the matcher without being declared, so it is added by hand, also when
    // all the declared subcommands are hidden.
    if (!cmd.subcommands.empty()) commands.push_back({"help", std::string(kHelpAbout)});
    write_rows(out, "Commands", commands);

    std::vector<Row> positionals;
    for (const Arg& a : cmd.args)
        if (a.positional()) positionals.push_back({positional_usage(a), a.help + env_note(a, env)});
    write_rows(out, "Arguments", positionals);

    std::vector<Row> options;
    for (const Arg& a : cmd.args)
        if (!a.positional()) options.push_back({option_left(a), a.help + env_note(a, env)});
    // Compared by address: at the root, the loop above has already listed the global options. The
    // command must therefore be the tree's own object, since a copy of the root would list them
    // twice.
    if (&cmd != &root)
        for (const Arg* g : globals_of(root))
            options.push_back({option_left(*g), g->help + env_note(*g, env)});
    options.push_back({"-h, --help", "Print help"});
    if (!cmd.version.empty()) options.push_back({"-V, --version", "Print version"});
    write_rows(out, "Options", options);
    return out;
}

std::string error_with_usage(const std::string& usage, std::string_view message) {
    return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message, usage);
}

// Used for a value its parser refused, where the usage line would not help; errors about which
// arguments were given use the variant with usage.
std::string error_without_usage(std::string_view message) {
    return fmt::format("error: {}\n\nFor more information, try '--help'.\n", message);
}

// A lone "-" is an ordinary value. Anything longer that starts with '-' counts as an option,
// negative numbers and "--" included, so such a value has to be attached, as in "--name=-5".
bool looks_like_option(std::string_view tok) { return tok.size() > 1 && tok.front() == '-'; }

// One command of the chain being matched.
struct Level {
    // The matches pointer leads to run's local result for the root, and for the others to the heap
    // object owned by the parent's matches. It therefore stays valid when the vector of levels
    // grows.
    const Command* cmd;
    Matches* matches;
    std::vector<std::string> path;
    std::size_t next_positional = 0;
    bool typed = false;               // something followed the command's name
    std::map<std::string, int> seen;  // occurrences of each id given at this level
};

// Serves one run only: the levels point at a local of run, and a refusal leaves them on the stack.
class Matcher {
public:
    Matcher(const Command& root, const std::string& program, const EnvLookup& env)
        : root_(root), program_(program), env_(env), globals_(globals_of(root)) {}

    std::expected<Matches, ParseExit> run(const std::vector<std::string>& args) {
        Matches top;
        levels_.push_back(Level{&root_, &top, {}, 0, false, {}});
        bool only_positional = false;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& tok = args[i];
            // Set before the word is examined, so it marks the command that receives the word. A
            // subcommand's name marks its parent, and the new level starts out untyped.
            levels_.back().typed = true;
            std::optional<ParseExit> stop;
            if (!only_positional && tok == "--") {
                // From here on each word is positional, even one that looks like an option or
                // names a subcommand.
                only_positional = true;
                continue;
            }
            if (!only_positional && tok.size() > 2 && tok.starts_with("--")) {
                // The index is passed by reference: an option that takes the next word as its
                // value advances it, and the loop then skips that word.
                stop = long_option(args, i);
            } else if (!only_positional && looks_like_option(tok)) {
                stop = short_option(args, i);
            } else if (!only_positional && !current().subcommands.empty()) {
                // Checked before the lookup, so a declared subcommand named "help" would not be
                // reached. In a command with subcommands a plain word is always read as a
                // subcommand name; positional values are reached only after "--".
                if (tok == "help") return std::unexpected(help_subcommand(args, i + 1));
                const Command* sub = current().find_subcommand(tok);
                if (!sub)
                    return std::unexpected(refuse(fmt::format("unrecognized subcommand '{}'", shown(tok))));
                Matches sub_matches;
                // The empty matches must be stored in the parent first, since the new level takes
                // its pointer from there. The path is copied out before the push, which may move
                // the levels.
                levels_.back().matches->set_subcommand(sub->name, std::move(sub_matches));
                std::vector<std::string> path = levels_.back().path;
                path.push_back(sub->name);
                levels_.push_back(
                    Level{sub, levels_.back().matches->subcommand_matches(), std::move(path), 0, false, {}});
            } else {
                stop = positional(tok);
            }
            if (stop) return std::unexpected(std::move(*stop));
        }
        // Needed even when each word matched: missing values, conflicts and fallbacks are settled
        // only now.
        if (auto stop = finish()) return std::unexpected(std::move(*stop));
        return top;
    }

private:
    const Command& current() const { return *levels_.back().cmd; }
    std::string usage() const { return usage_of(current(), program_, levels_.back().path); }
    // The usage shown is that of the level on top of the stack, so finish keeps a level there
    // while it is being checked.
    ParseExit refuse(std::string_view message) const {
        return ParseExit{2, "", error_with_usage(usage(), message)};
    }
    ParseExit refuse_value(std::string_view message) const {
        return ParseExit{2, "", error_without_usage(message)};
    }
    ParseExit help() const {
        return ParseExit{0, help_text(root_, current(), program_, levels_.back().path, env_), ""};
    }

    // The argument an option names at the current level: its own, then the root's global ones.
    std::pair<const Arg*, bool> find_option(auto&& pred) const {
        for (const Arg& a : current().args)
            if (!a.positional() && pred(a)) return {&a, a.global};
        for (const Arg* g : globals_)
            if (pred(*g)) return {g, true};
        return {nullptr, false};
    }

    std::optional<ParseExit> long_option(const std::vector<std::string>& args, std::size_t& i) {
        const std::string_view tok = args[i];
        std::string_view name = tok.substr(2);
        std::optional<std::string_view> inline_value;
        // Splits at the first '=' only: "--name=a=b" gives the value "a=b", and "--name=" gives an
        // empty value, which differs from no value at all.
        if (const auto eq = name.find('='); eq != std::string_view::npos) {
            inline_value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        // Answered at once, so later words are not examined, while a fault in an earlier word has
        // already been reported. With "=value" attached, the name is looked up like any other.
        if (name == "help" && !inline_value) return help();
        if (name == "version" && !inline_value && !current().version.empty()) return version();
        const auto [arg, global] = find_option([&](const Arg& a) { return a.long_name == name; });
        if (!arg) return refuse(fmt::format("unexpected argument '{}' found", shown(tok)));
        return take_option(*arg, global, inline_value, args, i);
    }

    std::optional<ParseExit> short_option(const std::vector<std::string>& args, std::size_t& i) {
        const std::string_view tok = args[i];
        // The caller has checked with looks_like_option that there is a second character.
        const char c = tok[1];
        std::string_view rest = tok.substr(2);
        // Whatever follows the letter in the same word is ignored here.
        if (c == 'h') return help();
        if (c == 'V' && !current().version.empty()) return version();
        const auto [arg, global] =
            find_option([&](const Arg& a) { return a.short_name != 0 && a.short_name == c; });
        if (!arg) return refuse(fmt::format("unexpected argument '-{}' found", shown(tok.substr(1, 1))));
        // "-n5" and "-n=5" both give "5". "-n=" leaves an empty value that still counts as given,
        // because the word is longer than two characters; a plain "-n" looks to the next word.
        if (rest.starts_with('=')) rest.remove_prefix(1);
        std::optional<std::string_view> inline_value;
        if (!rest.empty() || tok.size() > 2) inline_value = rest;
        // Lets "-v=" pass as a plain flag. Other trailing text stays and is refused as an
        // unexpected value, so short flags cannot be joined as in "-ab".
        if (arg->action == ArgAction::flag && inline_value && inline_value->empty()) inline_value.reset();
        return take_option(*arg, global, inline_value, args, i);
    }

    ParseExit version() const { return ParseExit{0, fmt::format("{} {}\n", root_.name, root_.version), ""}; }

    std::optional<ParseExit> take_option(const Arg& arg, bool global,
                                         std::optional<std::string_view> inline_value,
                                         const std::vector<std::string>& args, std::size_t& i) {
        Level& level = levels_.back();
        // Global values go to the root's matches, so the caller finds them in one place whether
        // they came before or after the subcommand's name.
        Matches& into = global ? *levels_.front().matches : *level.matches;
        // Counted per level, not per run: a global option given once before and once after a
        // subcommand's name is no repetition. For a single-valued one the later value replaces the
        // earlier; an append option keeps both.
        const int times = ++level.seen[arg.id];
        if (times > 1 && arg.action != ArgAction::append)
            return refuse(fmt::format("the argument '{}' cannot be used multiple times", arg_display(arg)));
        if (arg.action == ArgAction::flag) {
            if (inline_value)
                return refuse(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                          shown(*inline_value), arg_display(arg)));
            into.replace(arg.id, true);
            return std::nullopt;
        }
        std::string_view raw;
        if (inline_value) {
            raw = *inline_value;
        } else if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
            // Advances the caller's index too, which marks the word as used.
            raw = args[++i];
        } else {
            return refuse(
                fmt::format("a value is required for '{}' but none was supplied", arg_display(arg)));
        }
        auto v = parse_value(arg, raw);
        if (!v) return std::move(v).error();
        if (arg.action == ArgAction::append) into.add(arg.id, std::move(*v));
        else into.replace(arg.id, std::move(*v));
        return std::nullopt;
    }

    // Shared by options, positional values, environment values and defaults, so a bad fallback is
    // refused in the same words as a typed value.
    std::expected<ArgValue, ParseExit> parse_value(const Arg& arg, std::string_view raw) const {
        // Must come before the parser, which may rely on valid text; paths opt out and take the
        // bytes as they are.
        if (arg.parser.needs_utf8 && !is_utf8(raw))
            return std::unexpected(refuse("invalid UTF-8 was detected in one or more arguments"));
        auto v = arg.parser.parse(raw);
        // The parser's reason is escaped as well as the value, since it may repeat parts of the
        // input.
        if (!v)
            return std::unexpected(refuse_value(fmt::format("invalid value '{}' for '{}': {}", shown(raw),
                                                            arg_display(arg), shown(v.error()))));
        return std::move(*v);
    }

    std::optional<ParseExit> positional(std::string_view tok) {
        Level& level = levels_.back();
        std::vector<const Arg*> positionals;
        for (const Arg& a : level.cmd->args)
            if (a.positional()) positionals.push_back(&a);
        if (level.next_positional >= positionals.size())
            return refuse(fmt::format("unexpected argument '{}' found", shown(tok)));
        const Arg& arg = *positionals[level.next_positional];
        auto v = parse_value(arg, tok);
        if (!v) return std::move(v).error();
        level.matches->add(arg.id, std::move(*v));
        // A `many` argument keeps its place and so takes all further words. With SRC (set) and
        // FILES (many), "a b c" gives a to SRC, then b and c to FILES; a positional declared after
        // FILES would get nothing.
        if (arg.action != ArgAction::many) ++level.next_positional;
        return std::nullopt;
    }

    // Walks the words after "help" down from the current command and shows the help of the last
    // one. Options are not recognised here: "help --json" looks for a subcommand named "--json"
    // and is refused.
    ParseExit help_subcommand(const std::vector<std::string>& args, std::size_t from) {
        std::vector<std::string> path = levels_.back().path;
        const Command* cmd = &current();
        for (std::size_t i = from; i < args.size(); ++i) {
            // Only a final "help" asks for the help of "help", and only where subcommands exist;
            // elsewhere the word is looked up like any other name.
            if (args[i] == "help" && !cmd->subcommands.empty() && i + 1 == args.size())
                return ParseExit{0, help_of_help(program_, path), ""};
            const Command* sub = cmd->find_subcommand(args[i]);
            if (!sub)
                return ParseExit{2, "",
                                 error_with_usage(usage_of(*cmd, program_, path),
                                                  fmt::format("unrecognized subcommand '{}'",
                                                              shown(args[i])))};
            cmd = sub;
            path.push_back(sub->name);
        }
        return ParseExit{0, help_text(root_, *cmd, program_, path, env_), ""};
    }

    // Looks only at the command's own arguments; global options of the root are considered only
    // when the command is the root.
    bool env_fills(const Command& cmd) const {
        for (const Arg& a : cmd.args)
            if (!a.env.empty() && env_value(a)) return true;
        return false;
    }

    std::optional<std::string> env_value(const Arg& a) const {
        auto v = env_(a.env);
        // A variable set to nothing counts as unset, so the default can still apply.
        if (v && v->empty()) v.reset();
        return v;
    }

    std::optional<ParseExit> finish() {
        const Level& last = levels_.back();
        // Only the deepest level can lack its subcommand; the levels above it have one, or they
        // would not have a level below.
        if (last.cmd->subcommand_required) {
            // A value from the environment counts as input, so such a run gets the refusal below
            // instead of the help.
            if (!last.typed && !env_fills(*last.cmd))
                return ParseExit{2, "", help_text(root_, *last.cmd, program_, last.path, env_)};
            std::string names;
            for (const Command& c : last.cmd->subcommands)
                if (!c.hidden) names += c.name + ", ";
            names += "help";
            return refuse(
                fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]",
                            command_path(program_, last.path), names));
        }
        // Goes from the deepest level to the root and removes each level only once it is complete.
        // A refusal thus shows the usage of the command at fault, and a subcommand's faults are
        // reported before its parents'.
        while (!levels_.empty()) {
            if (auto stop = complete(levels_.back())) return stop;
            levels_.pop_back();
        }
        return std::nullopt;
    }

    // Conflicts, required values, then the environment's and the defaults' values for the rest.
    std::optional<ParseExit> complete(Level& level) {
        Matches& m = *level.matches;
        for (const Arg& a : level.cmd->args) {
            // Both ids are looked up at this level, so conflicts_with has to name an argument of
            // the same command. Declaring it on one of the two is enough.
            if (!a.conflicts_with.empty() && m.contains(a.id) && m.contains(a.conflicts_with)) {
                const Arg* other = level.cmd->find_arg(a.conflicts_with);
                return refuse(fmt::format("the argument '{}' cannot be used with '{}'", arg_display(*other),
                                          arg_display(a)));
            }
        }
        // Collected rather than refused one by one, so a single report lists all the missing
        // arguments of the command.
        std::vector<std::string> missing;
        for (const Arg& a : level.cmd->args) {
            if (!a.required || m.contains(a.id)) continue;
            if (!a.required_unless.empty() && m.contains(a.required_unless)) continue;
            missing.push_back("  " + arg_display(a));
        }
        if (!missing.empty()) {
            std::string list;
            for (const std::string& s : missing) list += "\n" + s;
            return refuse(fmt::format("the following required arguments were not provided:{}", list));
        }
        for (const Arg& a : level.cmd->args) {
            if (m.contains(a.id)) continue;
            // A flag that was not given is stored as false, so the caller finds a value either
            // way. Its env and default_value are not consulted.
            if (a.action == ArgAction::flag) {
                m.replace(a.id, false);
                continue;
            }
            std::optional<std::string> fallback;
            // The environment goes before the default.
            if (!a.env.empty()) fallback = env_value(a);
            if (!fallback && a.default_value) fallback = *a.default_value;
            // The id stays absent, and take_one then returns nothing.
            if (!fallback) continue;
            auto v = parse_value(a, *fallback);
            if (!v) return std::move(v).error();
            m.replace(a.id, std::move(*v));
        }
        return std::nullopt;
    }

    // These three are references, so the caller's objects must outlive the matcher;
    // match_command_line uses it up within one expression.
    const Command& root_;
    const std::string& program_;
    const EnvLookup& env_;
    std::vector<const Arg*> globals_;
    // The front is the root, where global values go; the back is the command now being read.
    std::vector<Level> levels_;
};

}  // namespace

ValueParser text_value() {
    return {true, [](std::string_view s) -> std::expected<ArgValue, std::string> { return std::string(s); }};
}

// The `false` turns off the UTF-8 check, so a file name in another encoding reaches the path
// unchanged.
ValueParser path_value() {
    return {false, [](std::string_view s) -> std::expected<ArgValue, std::string> {
                return std::filesystem::path(std::string(s));
            }};
}

ValueParser u32_value() {
    return {true, [](std::string_view s) -> std::expected<ArgValue, std::string> {
                // Read as a signed 64-bit number first, so "-1" and "4294967296" are answered with
                // the allowed range. Only numbers beyond 64 bits get the "to fit in target type"
                // texts.
                const auto v = parse_i64(s);
                if (!v) return std::unexpected(std::string(int_fault_text(v.error())));
                if (*v < 0 || *v > std::numeric_limits<std::uint32_t>::max())
                    return std::unexpected(fmt::format("{} is not in 0..=4294967295", *v));
                // The cast selects the variant's 32-bit alternative, which the caller has to ask
                // for by that type.
                return static_cast<std::uint32_t>(*v);
            }};
}

ValueParser u64_value() {
    return {true, [](std::string_view s) -> std::expected<ArgValue, std::string> {
                const auto v = parse_u64(s);
                if (!v) return std::unexpected(std::string(int_fault_text(v.error())));
                return *v;
            }};
}

ValueParser ip_addr_value() {
    return {true, [](std::string_view s) -> std::expected<ArgValue, std::string> {
                const auto a = IpAddr::parse(s);
                if (!a) return std::unexpected(std::string("invalid IP address syntax"));
                return *a;
            }};
}

ValueParser network_id_value() {
    return {true, [](std::string_view s) -> std::expected<ArgValue, std::string> {
                auto id = control::network_id_parse(s);
                if (!id) return std::unexpected(id.error().to_string());
                return *id;
            }};
}

// Names match exactly, with no abbreviations. The pointer leads into the vector, so adding a
// subcommand afterwards can invalidate it.
const Command* Command::find_subcommand(std::string_view n) const {
    for (const Command& c : subcommands)
        if (c.name == n) return &c;
    return nullptr;
}

const Arg* Command::find_arg(std::string_view id) const {
    for (const Arg& a : args)
        if (a.id == id) return &a;
    return nullptr;
}

std::vector<ArgValue> Matches::take_all(const std::string& id) {
    auto it = values_.find(id);
    if (it == values_.end()) return {};
    std::vector<ArgValue> v = std::move(it->second);
    // Erased as well as moved from, so contains reports false and a second take returns nothing.
    values_.erase(it);
    return v;
}

// Takes out all the id's values and returns the first; any others are dropped.
std::optional<ArgValue> Matches::take_one(const std::string& id) {
    std::vector<ArgValue> v = take_all(id);
    if (v.empty()) return std::nullopt;
    return std::move(v.front());
}

std::optional<std::pair<std::string, Matches>> Matches::take_subcommand() {
    if (!sub_) return std::nullopt;
    std::pair<std::string, Matches> out{std::move(sub_->first), std::move(*sub_->second)};
    // Moving from the pair does not empty the optional; without the reset a second call would
    // dereference a null pointer.
    sub_.reset();
    return out;
}

void Matches::set_subcommand(std::string name, Matches m) {
    // Held on the heap because Matches cannot contain itself by value; this also keeps the address
    // fixed for the matcher's level. An earlier subcommand is replaced.
    sub_.emplace(std::move(name), std::make_unique<Matches>(std::move(m)));
}

std::string program_name(std::string_view argv0, const Command& root) {
    const auto slash = argv0.rfind('/');
    // "/usr/bin/tool" gives "tool", and a path ending in a slash gives an empty name, which falls
    // back to the root's.
    const std::string_view base = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
    if (base.empty() || !is_utf8(base)) return root.name;
    return escape_controls(base);
}

std::expected<Matches, ParseExit> match_command_line(const Command& root, const std::string& program,
                                                     const std::vector<std::string>& args,
                                                     const EnvLookup& env) {
    return Matcher(root, program, env).run(args);
}

std::string render_help(const Command& root, const std::string& program, const std::vector<std::string>& path,
                        const EnvLookup& env) {
    const auto r = resolve(root, path);
    // An unknown path gives an empty text, not an error.
    if (!r) return {};
    return help_text(root, *r->chain.back(), program, path, env);
}

std::string render_error(const Command& root, const std::string& program,
                         const std::vector<std::string>& path, std::string_view message) {
    const auto r = resolve(root, path);
    // With an unknown path the report is still written, with the usage of the root; the path is
    // then emptied too, so that the usage line does not name commands that do not exist.
    const Command& cmd = r ? *r->chain.back() : root;
    return error_with_usage(usage_of(cmd, program, r ? path : std::vector<std::string>{}), message);
}

}  // namespace qv::cli
