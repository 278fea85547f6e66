/*
 * Parses the daemon's command line by hand against a static table of subcommands and options, and
 * renders help and usage from the same table. Parsing is one pass over the words that collects raw
 * values, followed by a step that fills gaps from the environment and the defaults and builds the
 * typed command. Help, version and errors all come back as a CliExit with text and status, so
 * nothing here prints or exits.
 */
#include "daemon/entry/cli.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/version.hpp"
#include "control/network_id.hpp"

namespace qv::daemon {
namespace {

// One option, which always takes a value. A zero `short_name` means it has only its long form. The
// views need storage that outlives the table, which string literals have.
struct Opt {
    std::string_view long_name;
    char short_name = 0;
    std::string_view value_name;
    std::string_view env;  // empty: none
    std::string_view def;  // empty: none
    std::string_view help;
};

// One subcommand. The order of `options` matters: parse_command_line stores values by their index
// here and reads them back by fixed positions.
struct Sub {
    std::string_view name;
    std::string_view help;
    std::vector<Opt> options;
    std::string_view positional;  // value name of a required positional argument, or empty
    std::string_view positional_help;
};

// Kept out of the table because it is accepted both before and after the subcommand. It has a
// default, so resolving it always yields a value.
const Opt kStateDir{"state-dir",
                    0,
                    "STATE_DIR",
                    "QUORVANET_STATE_DIR",
                    "/var/lib/quorvanet",
                    "Directory holding the node's persistent state (identity key, ...)"};

// Built once and never changed, so the parser and the help code can hold pointers to its entries.
// A new entry also needs a branch at the end of parse_command_line, where an unmatched name falls
// through to reset, and a place in the list that the missing-subcommand error spells out.
const std::vector<Sub>& subcommands() {
    static const std::vector<Sub> subs{
        {"run",
         "Run the node",
         {{"config", 'c', "CONFIG", "QUORVANET_CONFIG", "/etc/quorvanet/quorvanet.toml",
           "Configuration file"},
          {"socket", 0, "SOCKET", "QUORVANET_SOCKET", "/run/quorvanet/quorvanetd.sock",
           "Unix socket for the local API (`quorvanet` CLI)"}},
         "",
         ""},
        {"id", "Print this node's endpoint id, creating its identity on first use", {}, "", ""},
        {"check",
         "Check a configuration file as `run` reads it, and run nothing: what `quorvanet attach` writes is checked so "
         "before it replaces the configuration in use",
         {},
         "CONFIG",
         "The configuration file"},
        {"put-aside",
         "Put this node's membership aside while no daemon runs (ADR 0034, stage 5: a member moves by attaching): its "
         "stored chain goes to `left/<network>.chain` in the state directory, kept, so that the next start finds no "
         "network; and the registrar's ticket of the attachment before (ADR 0036, stage 2) goes, so that the ticket "
         "attached with is the newest. Refused while a daemon runs with this state (it holds its lock). `quorvanet "
         "attach` runs it while the service is stopped",
         {},
         "",
         ""},
        {"put-back",
         "Put back a membership that `put-aside` kept, while no daemon runs (ADR 0034, stage 5: the way back): "
         "`left/<network>.chain` becomes the stored chain again, so that the next start is a member of that network. "
         "Refused while a daemon runs with this state (its lock), if the node holds a stored chain already, or if none "
         "is kept. `quorvanet detach` runs it while the service is stopped",
         {{"network", 0, "NETWORK", "", "", "The network, if the chains of several are kept"}},
         "",
         ""},
        {"reset",
         "Give the host its own routing back after a daemon that sent everything through an exit died without "
         "cleaning up (a crash, a kill, a failing start): removes what fails closed until then, its rules and routes "
         "on Linux (ADR 0017), its pf rules and network service on macOS (ADR 0021), its filters and name policy on "
         "Windows (ADR 0026). Refuses while a daemon runs: its socket answers (and on Linux, an overlay interface "
         "exists)",
         {{"socket", 0, "SOCKET", "QUORVANET_SOCKET", "/run/quorvanet/quorvanetd.sock",
           "The running daemon's socket, to check that none is"}},
         "",
         ""},
    };
    return subs;
}

constexpr std::string_view kDescription = "quorvanet node daemon";

std::string opt_label(const Opt& o) { return fmt::format("--{} <{}>", o.long_name, o.value_name); }

std::string usage(std::string_view prog, const Sub* sub) {
    if (!sub) return fmt::format("Usage: {} [OPTIONS] <COMMAND>", prog);
    std::string u = fmt::format("Usage: {} {} [OPTIONS]", prog, sub->name);
    if (!sub->positional.empty()) u += fmt::format(" <{}>", sub->positional);
    return u;
}

// Formats in two passes, because the width of the left column is known only once each label has
// been built.
std::string option_lines(const std::vector<const Opt*>& opts, bool version) {
    struct Row {
        std::string left, right;
    };
    std::vector<Row> rows;
    for (const Opt* o : opts) {
        // An option without a short form gets four spaces, the width of "-c, ", so that the long
        // names line up.
        std::string left = o->short_name ? fmt::format("-{}, {}", o->short_name, opt_label(*o))
                                         : fmt::format("    {}", opt_label(*o));
        std::string right(o->help);
        if (!o->env.empty()) right += fmt::format(" [env: {}=]", o->env);
        if (!o->def.empty()) right += fmt::format(" [default: {}]", o->def);
        rows.push_back({left, right});
    }
    rows.push_back({"-h, --help", "Print help"});
    if (version) rows.push_back({"-V, --version", "Print version"});
    std::size_t width = 0;
    for (auto& r : rows) width = std::max(width, r.left.size());
    std::string out;
    for (auto& r : rows) out += fmt::format("  {:<{}}  {}\n", r.left, width, r.right);
    return out;
}

std::string help_text(std::string_view prog, const Sub* sub) {
    if (!sub) {
        std::string out = fmt::format("{}\n\n{}\n\nCommands:\n", kDescription, usage(prog, nullptr));
        // Starts at the length of "help", which is listed as well but is not in the table.
        std::size_t width = 4;
        for (const auto& s : subcommands()) width = std::max(width, s.name.size());
        for (const auto& s : subcommands()) {
            std::string_view h = s.help;
            // The list shows each subcommand's first sentence; `help <command>` shows it whole.
            auto stop = h.find(" (");
            auto colon = h.find(':');
            // find gives npos, the largest value, when nothing is found, so the minimum is
            // whichever mark comes first, or npos when there is neither. The text for `check` is
            // cut at its colon, that for `put-aside` before its bracket, and that for `id` is
            // shown whole.
            std::size_t cut = std::min(stop, colon);
            out += fmt::format("  {:<{}}  {}\n", s.name, width,
                               cut == std::string_view::npos ? h : h.substr(0, cut));
        }
        out += fmt::format("  {:<{}}  {}\n", "help", width,
                           "Print this message or the help of the given subcommand(s)");
        out += "\nOptions:\n" + option_lines({&kStateDir}, true);
        return out;
    }
    std::string out = fmt::format("{}\n\n{}\n", sub->help, usage(prog, sub));
    if (!sub->positional.empty())
        out += fmt::format("\nArguments:\n  <{}>  {}\n", sub->positional, sub->positional_help);
    std::vector<const Opt*> opts;
    for (const auto& o : sub->options) opts.push_back(&o);
    opts.push_back(&kStateDir);
    out += "\nOptions:\n" + option_lines(opts, false);
    return out;
}

// A word of the command line as an error message quotes it, control characters escaped.
std::string shown(std::string_view word) { return escape_controls(word); }

// Wraps a message with the usage line of the subcommand if one is known by then, or else the
// general one. Status 2 sets usage errors apart from the 1 of a command that failed.
CliExit error(std::string_view prog, const Sub* sub, std::string message) {
    return CliExit{fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                               usage(prog, sub)),
                   2};
}

}  // namespace

// Returns either a complete set of arguments or the text and status to leave with. A caller can
// pass its own `getenv` to control the environment seen here; null means the process's own.
std::variant<Args, CliExit> parse_command_line(const std::vector<std::string>& argv,
                                               const char* (*getenv)(const char*)) {
    if (!getenv) getenv = [](const char* n) -> const char* { return std::getenv(n); };
    // Only the last part of the path is shown, with control characters escaped. A path that ends
    // in a slash has no last part, and the fixed program name is used instead.
    std::string prog = argv.empty() ? std::string(kProgramName)
                                    : escape_controls(std::filesystem::path(argv[0]).filename().native());
    if (prog.empty()) prog = kProgramName;
    // Without any words the general help is shown, but with status 2, so it counts as a usage
    // error.
    if (argv.size() <= 1) return CliExit{help_text(prog, nullptr), 2};

    const Sub* sub = nullptr;
    std::optional<std::string> state_dir;
    // Sized when the subcommand is found, one slot for each of its options. An empty slot means
    // the option was not given, which differs from one given as empty text.
    std::vector<std::optional<std::string>> values;  // per option of `sub`
    std::optional<std::string> positional;
    bool only_positional = false;

    // Returns the option with its slot: -1 for the state directory, -2 with a null pointer for no
    // match. A subcommand's options are known only after its name, so `--config x run` is rejected
    // at its first word.
    auto find_long = [&](std::string_view name) -> std::pair<const Opt*, int> {
        if (name == kStateDir.long_name) return {&kStateDir, -1};
        if (sub)
            for (std::size_t i = 0; i < sub->options.size(); ++i)
                if (sub->options[i].long_name == name) return {&sub->options[i], int(i)};
        return {nullptr, -2};
    };
    // Callers must have ruled out -2 first, since other values than -1 index the vector. An option
    // given twice keeps its last value.
    auto store = [&](int index, std::string value) {
        if (index == -1) state_dir = std::move(value);
        else values[std::size_t(index)] = std::move(value);
    };

    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        // After this word nothing is read as an option, so a file whose name starts with a dash
        // can be passed to `check`. A second `--` is then an ordinary word.
        if (!only_positional && a == "--") {
            only_positional = true;
            continue;
        }
        // A lone `-` is too short to be an option and counts as a plain word.
        if (!only_positional && a.size() > 1 && a[0] == '-') {
            // Answered as soon as it is met, so words after it are not checked, while an error in
            // an earlier word has already been returned.
            if (a == "-h" || a == "--help") return CliExit{help_text(prog, sub), 0};
            if (a == "-V" || a == "--version")
                return CliExit{fmt::format("{} {}\n", kProgramName, version_text()), 0};
            const Opt* opt = nullptr;
            int index = -2;
            std::optional<std::string> inline_value;
            if (a.starts_with("--")) {
                std::string_view body = std::string_view(a).substr(2);
                // Splits at the first equals sign only: `--config=a=b` gives the value `a=b`.
                // `--config=` gives an empty value and takes no further word.
                auto eq = body.find('=');
                std::tie(opt, index) = find_long(body.substr(0, eq));
                if (eq != std::string_view::npos) inline_value = std::string(body.substr(eq + 1));
            } else if (sub) {
                for (std::size_t k = 0; k < sub->options.size(); ++k)
                    if (sub->options[k].short_name == a[1]) {
                        opt = &sub->options[k];
                        index = int(k);
                    }
                // The value may be joined on, so `-cfile` and `-c=file` both give `file`. A bare
                // `-c` leaves it unset and takes the next word.
                if (opt && a.size() > 2) inline_value = a.substr(a[2] == '=' ? 3 : 2);
            }
            if (!opt) return error(prog, sub, fmt::format("unexpected argument '{}' found", shown(a)));
            if (!inline_value) {
                if (i + 1 >= argv.size())
                    return error(prog, sub,
                                 fmt::format("a value is required for '{}' but none was supplied",
                                             opt_label(*opt)));
                // The next word is taken whatever it looks like, even with a leading dash, and the
                // index moves past it so that the loop does not read it again.
                inline_value = argv[++i];
            }
            store(index, *inline_value);
            continue;
        }
        // The first plain word names the subcommand. Until then only the state directory, help and
        // version are understood as options.
        if (!sub) {
            if (a == "help") {
                const Sub* target = nullptr;
                if (i + 1 < argv.size()) {
                    for (const auto& s : subcommands())
                        if (s.name == argv[i + 1]) target = &s;
                    if (!target)
                        return error(prog, nullptr,
                                     fmt::format("unrecognized subcommand '{}'", shown(argv[i + 1])));
                }
                return CliExit{help_text(prog, target), 0};
            }
            for (const auto& s : subcommands())
                if (s.name == a) sub = &s;
            if (!sub) return error(prog, nullptr, fmt::format("unrecognized subcommand '{}'", shown(a)));
            values.assign(sub->options.size(), std::nullopt);
            continue;
        }
        // Refuses any plain word for a subcommand that takes none, and a second one for a
        // subcommand that takes one.
        if (sub->positional.empty() || positional)
            return error(prog, sub, fmt::format("unexpected argument '{}' found", shown(a)));
        positional = a;
    }

    // Reached when there were words but none named a subcommand, for example with only
    // `--state-dir` given.
    if (!sub)
        return error(
            prog, nullptr,
            fmt::format(
                "'{}' requires a subcommand but one was not provided\n  [subcommands: run, id, check, "
                "put-aside, put-back, reset, help]",
                prog));
    if (!sub->positional.empty() && !positional)
        return error(prog, sub,
                     fmt::format("the following required arguments were not provided:\n  <{}>",
                                 sub->positional));

    // The command line wins over the environment, and the environment over the default. A variable
    // that is set but empty still counts as given. Only an option with no default can come back
    // without a value.
    auto resolve = [&](const Opt& o, const std::optional<std::string>& given) -> std::optional<std::string> {
        if (given) return given;
        if (!o.env.empty())
            if (const char* v = getenv(std::string(o.env).c_str())) return std::string(v);
        if (!o.def.empty()) return std::string(o.def);
        return std::nullopt;
    };
    Args args;
    // Can be dereferenced because the option has a default. The value can still be empty, from the
    // command line or from a variable set to nothing, which the next check catches.
    args.state_dir = *resolve(kStateDir, state_dir);
    // An empty path would put the node's key and lock in whatever the current directory is.
    if (args.state_dir.empty())
        return error(prog, sub,
                     fmt::format("invalid value '' for '{}': the state directory is a path, not empty text "
                                 "(check {} too)",
                                 opt_label(kStateDir), kStateDir.env));
    std::string_view name = sub->name;
    if (name == "run") {
        // The positions follow the table's order for `run`, configuration first and socket second.
        // Both have defaults, so neither dereference can fail.
        args.command = RunArgs{*resolve(sub->options[0], values[0]), *resolve(sub->options[1], values[1])};
    } else if (name == "id") {
        args.command = IdArgs{};
    } else if (name == "check") {
        // The earlier check for a missing required argument guarantees that this holds a value.
        args.command = CheckArgs{*positional};
    } else if (name == "put-aside") {
        args.command = PutAsideArgs{};
    } else if (name == "put-back") {
        PutBackArgs pb;
        // This option has neither a variable nor a default, so it is read directly. If it is
        // absent, `pb.network` is left as it was constructed.
        if (values[0]) {
            auto id = control::network_id_parse(*values[0]);
            if (!id)
                return error(prog, sub,
                             fmt::format("invalid value '{}' for '{}': {}", shown(*values[0]),
                                         opt_label(sub->options[0]), id.error().to_string()));
            pb.network = *id;
        }
        args.command = pb;
    } else {
        args.command = ResetArgs{*resolve(sub->options[0], values[0])};
    }
    return args;
}

}  // namespace qv::daemon
