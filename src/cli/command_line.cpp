/*
 * Turns the program's arguments into a typed Cli value. match_command_line checks them against the
 * command tree and yields a Matches; the functions here then take values out of it by id and fill
 * the struct of the chosen subcommand, one function for each level of nesting. A level reads its
 * own values first and then hands its nested Matches down by move. Failures travel up as plain
 * text until cli_parse renders them into a ParseExit, and cli_parse_command_line writes that out
 * and ends the process.
 */
#include "cli/command_line.hpp"

#include <cstdio>
#include <cstdlib>
#include <typeinfo>
#include <unistd.h>

#include <fmt/format.h>

#include "base/error.hpp"
#include "cli/tree.hpp"
#include "cli/view/primitives.hpp"

namespace qv::cli {

namespace {

using Failure = std::string;

// A value whose type differs from what its field expects is a fault of this program, not of the
// input: it stops at once.
template <class T>
T as(ArgValue&& v, const std::string& id) {
    // The stored type must be exactly T, with no conversion: a std::uint32_t asked for as
    // std::uint64_t ends in the abort below. The type given at each call must therefore change
    // together with the argument's definition in the tree.
    if (T* t = std::get_if<T>(&v)) return std::move(*t);
    std::fprintf(stderr, "Mismatch between definition and access of `%s`. Could not downcast to %s\n",
                 id.c_str(), typeid(T).name());
    std::abort();
}

// Names the argument by its id, the same string the callers below pass to take it.
Failure missing(const std::string& id) { return "the following required argument was not provided: " + id; }

// Takes a value that must be present once matching is done, and fails with text when it is not.
// Flags are taken this way too, so a flag needs a stored value even when it was not typed, or its
// command fails.
template <class T>
std::expected<T, Failure> required(Matches& m, const std::string& id) {
    auto v = m.take_one(id);
    if (!v) return std::unexpected(missing(id));
    return as<T>(std::move(*v), id);
}

// Absence is a normal result here and gives none; a value of the wrong type still aborts.
template <class T>
std::optional<T> optional(Matches& m, const std::string& id) {
    auto v = m.take_one(id);
    if (!v) return std::nullopt;
    return as<T>(std::move(*v), id);
}

// Takes every value stored under the id, in the order take_all gives them. No values give an empty
// vector, not a failure.
template <class T>
std::vector<T> list(Matches& m, const std::string& id) {
    std::vector<T> out;
    for (ArgValue& v : m.take_all(id)) out.push_back(as<T>(std::move(v), id));
    return out;
}

constexpr std::string_view kNoSubcommand = "a subcommand is required but one was not provided";

Failure unrecognized(const std::string& name) {
    return fmt::format("the subcommand '{}' wasn't recognized", name);
}

// Third level, as in `network customer add`. It owns its Matches, since the caller has no further
// use for it.
std::expected<CustomerCommand, Failure> customer_command(Matches customer) {
    auto sub = customer.take_subcommand();
    if (!sub) return std::unexpected(Failure(kNoSubcommand));
    // Bound by reference into `sub`, so values are moved out of the nested Matches without copying
    // it; `sub` must outlive both names.
    auto& [name, m] = *sub;
    if (name == "add") {
        CustomerAdd c;
        QV_TRY(c.network, required<std::string>(m, "network"));
        QV_TRY(c.id, required<std::string>(m, "id"));
        c.ipv4 = optional<Ipv4Choice>(m, "ipv4");
        c.routers = list<std::string>(m, "routers");
        c.hints = list<std::string>(m, "hints");
        return c;
    }
    if (name == "remove") {
        CustomerRemove c;
        QV_TRY(c.network, required<std::string>(m, "network"));
        QV_TRY(c.id, required<std::string>(m, "id"));
        return c;
    }
    if (name == "pool") {
        CustomerPool c;
        QV_TRY(c.network, required<std::string>(m, "network"));
        // Two layers: the argument must be present, yet its value may be an empty optional. The
        // type asked for is the optional itself; a plain IpPrefix, as `network create` takes for
        // its pool, would not match here.
        QV_TRY(c.pool, required<std::optional<IpPrefix>>(m, "pool"));
        return c;
    }
    return std::unexpected(unrecognized(name));
}

std::expected<SetCommand, Failure> set_command(Matches set) {
    auto sub = set.take_subcommand();
    if (!sub) return std::unexpected(Failure(kNoSubcommand));
    auto& [name, m] = *sub;
    // With one known name, the test is turned round: everything else leaves here.
    if (name != "hash") return std::unexpected(unrecognized(name));
    Hash h;
    QV_TRY(h.file, required<std::filesystem::path>(m, "file"));
    return h;
}

// Builds the struct for one top-level subcommand. Matches arrives by value, so the branches with a
// further level can move it on.
std::expected<CliCommand, Failure> command(std::string name, Matches m) {
    // Holds `m` by reference, so it must be called before a branch moves `m` away.
    auto unit = [&m]() { return required<std::string>(m, "unit"); };
    if (name == "status") return Status{};
    if (name == "stop") {
        QV_TRY(auto u, unit());
        return Stop{std::move(u)};
    }
    if (name == "start") {
        QV_TRY(auto u, unit());
        return Start{std::move(u)};
    }
    if (name == "restart") {
        QV_TRY(auto u, unit());
        return Restart{std::move(u)};
    }
    if (name == "keep-closed") return KeepClosed{};
    if (name == "peers") return Peers{};
    if (name == "ping") {
        Ping p;
        QV_TRY(p.peer, required<std::string>(m, "peer"));
        // The two numbers are stored with different widths, 32 bits for count and 64 for timeout,
        // and each must be asked for with its own.
        QV_TRY(p.count, required<std::uint32_t>(m, "count"));
        QV_TRY(p.timeout, required<std::uint64_t>(m, "timeout"));
        return p;
    }
    if (name == "reload") return Reload{};
    if (name == "members") return Members{};
    if (name == "links") return Links{};
    if (name == "route") {
        QV_TRY(auto a, required<IpAddr>(m, "address"));
        return Route{a};
    }
    if (name == "join") {
        QV_TRY(auto t, required<std::string>(m, "ticket"));
        return Join{std::move(t)};
    }
    if (name == "leave") return Leave{};
    if (name == "attach") {
        Attach a;
        QV_TRY(a.ticket, required<std::string>(m, "ticket"));
        // None is meaningful to the attach command: it then keeps the old registrar if the network
        // is the same.
        a.registrar = optional<std::string>(m, "registrar");
        QV_TRY(a.config, required<std::filesystem::path>(m, "config"));
        QV_TRY(a.unit, unit());
        // Left empty when not given: the attach command then uses the directory the daemon
        // reports, or else the default one.
        a.state_dir = optional<std::filesystem::path>(m, "state_dir");
        return a;
    }
    if (name == "detach") {
        Detach d;
        QV_TRY(d.config, required<std::filesystem::path>(m, "config"));
        QV_TRY(d.unit, unit());
        d.state_dir = optional<std::filesystem::path>(m, "state_dir");
        d.network = optional<control::NetworkId>(m, "network");
        return d;
    }
    if (name == "exit") {
        Exit e;
        e.member = optional<std::string>(m, "member");
        QV_TRY(e.config, required<std::filesystem::path>(m, "config"));
        QV_TRY(e.unit, unit());
        return e;
    }
    if (name == "customers") {
        QV_TRY(auto attached, required<bool>(m, "attached"));
        return Customers{attached};
    }
    if (name == "report") {
        Report r;
        QV_TRY(r.unit, unit());
        QV_TRY(r.is_private, required<bool>(m, "private"));
        return r;
    }
    if (name == "set") {
        QV_TRY(auto c, set_command(std::move(m)));
        return Set{std::move(c)};
    }
    if (name == "network") {
        // The order matters: dir, offline and force belong to this level and must be read before
        // `m` is moved into the nested parse.
        Network n;
        QV_TRY(n.dir, required<std::filesystem::path>(m, "dir"));
        QV_TRY(n.offline, required<bool>(m, "offline"));
        QV_TRY(n.force, required<bool>(m, "force"));
        QV_TRY(n.command, cli_parse_network_command(std::move(m)));
        return n;
    }
    // A subcommand added to the tree needs a branch above as well, or it ends here.
    return std::unexpected(unrecognized(name));
}

// The name is copied into a string because getenv needs an ending null, which a string_view does
// not promise. A variable set to nothing gives an empty string; only an unset one gives none.
std::optional<std::string> process_env(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

}  // namespace

// Second level, below `network`. The options of `network` itself are not read here; the caller has
// taken them already.
std::expected<NetworkCommand, std::string> cli_parse_network_command(Matches network) {
    auto sub = network.take_subcommand();
    if (!sub) return std::unexpected(Failure(kNoSubcommand));
    auto& [name, m] = *sub;
    if (name == "create") {
        NetworkCreate c;
        QV_TRY(c.name, required<std::string>(m, "name"));
        c.pool = optional<IpPrefix>(m, "pool");
        return c;
    }
    if (name == "add") {
        NetworkAdd c;
        QV_TRY(c.network, required<std::string>(m, "network"));
        QV_TRY(c.node, required<std::string>(m, "node"));
        c.id = optional<std::string>(m, "id");
        c.ipv4 = optional<Ipv4Choice>(m, "ipv4");
        c.tags = list<std::string>(m, "tags");
        return c;
    }
    if (name == "remove") {
        NetworkRemove c;
        QV_TRY(c.network, required<std::string>(m, "network"));
        QV_TRY(c.node, required<std::string>(m, "node"));
        return c;
    }
    if (name == "routes") {
        NetworkRoutes c;
        QV_TRY(c.network, required<std::string>(m, "network"));
        QV_TRY(c.node, required<std::string>(m, "node"));
        // The lists may come back empty, while exit must have a stored value; combinations are
        // passed on as given.
        c.routes = list<IpPrefix>(m, "routes");
        QV_TRY(c.exit, required<bool>(m, "exit"));
        c.sets = list<std::string>(m, "sets");
        c.leaves_out = list<control::Destination>(m, "leaves_out");
        return c;
    }
    if (name == "set") {
        NetworkSet c;
        QV_TRY(c.network, required<std::string>(m, "network"));
        QV_TRY(c.name, required<std::string>(m, "name"));
        c.file = optional<std::filesystem::path>(m, "file");
        QV_TRY(c.remove, required<bool>(m, "remove"));
        return c;
    }
    if (name == "list") {
        NetworkList c;
        QV_TRY(c.network, required<std::string>(m, "network"));
        QV_TRY(c.customers, required<bool>(m, "customers"));
        return c;
    }
    if (name == "customer") {
        // One level further down: the customer's own Matches moves on, and the result is wrapped
        // as a network command.
        QV_TRY(auto c, customer_command(std::move(m)));
        return NetworkCustomer{std::move(c)};
    }
    if (name == "publish") {
        NetworkPublish c;
        QV_TRY(c.network, required<std::string>(m, "network"));
        return c;
    }
    if (name == "ticket") {
        NetworkTicket c;
        QV_TRY(c.network, required<std::string>(m, "network"));
        c.contact = optional<std::string>(m, "contact");
        return c;
    }
    return std::unexpected(unrecognized(name));
}

std::expected<Cli, ParseExit> cli_parse(const std::vector<std::string>& args, const EnvLookup& env) {
    const Command root = cli_command_root(env);
    // An empty argument list has no program name to read, so the root command's name stands in.
    const std::string program = args.empty() ? root.name : program_name(args.front(), root);
    // The empty case takes end() for both bounds, since begin() + 1 would step past the end of an
    // empty vector.
    const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
    auto matched = match_command_line(root, program, rest, env);
    if (!matched) return std::unexpected(std::move(matched).error());
    Matches& m = *matched;

    // A lambda run at once, so that QV_TRY returns from it with a Failure; cli_parse itself
    // returns a ParseExit, which is made from that text below.
    auto converted = [&]() -> std::expected<Cli, Failure> {
        Cli cli;
        QV_TRY(cli.socket, required<std::filesystem::path>(m, "socket"));
        QV_TRY(cli.json, required<bool>(m, "json"));
        auto sub = m.take_subcommand();
        if (!sub) return std::unexpected(Failure(kNoSubcommand));
        QV_TRY(cli.command, command(std::move(sub->first), std::move(sub->second)));
        return cli;
    }();
    // The arguments matched the tree but could not be turned into a command: status 2, nothing for
    // standard output, the rendered message for standard error.
    if (!converted)
        return std::unexpected(
            ParseExit{2, "", render_error(cli_command_root(env), program, {}, converted.error())});
    return std::move(*converted);
}

// Returns only with a parsed command; otherwise it writes the texts and exits with the status the
// parse chose.
Cli cli_parse_command_line(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    auto cli = cli_parse(args, process_env);
    if (cli) return std::move(*cli);
    const ParseExit& exit = cli.error();
    if (!exit.out.empty()) cli_write_stdout(exit.out);
    write_whole(STDERR_FILENO, exit.err);
    // Qualified because the local `exit` hides the function's plain name.
    std::exit(exit.status);
}

}  // namespace qv::cli
