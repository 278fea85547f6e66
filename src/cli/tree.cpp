/*
 * Builds the description of the command line as a tree of Command values: the subcommands, the
 * arguments each takes, their defaults, environment variables and help, and the parsers that turn
 * typed text into values. Building it parses no arguments and runs no command. Small builders
 * return an Arg or a Command by value and wrap one another. cli_command_root starts the root and
 * passes it to cli_command_tree, which passes its `network` node to cli_network_command_tree,
 * which passes `customer` to cli_customer_command_tree. Each takes its node by value, adds to it
 * and returns it, so a caller must keep the result. The environment is read through the EnvLookup
 * passed in, and only to find the default networks directory.
 */
#include "cli/tree.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/version.hpp"
#include "cli/owner/operations.hpp"
#include "control/definition_error.hpp"
#include "control/rules.hpp"

namespace qv::cli {

namespace {

// Leaves long_name unset, which is what tells this Arg from the ones option() builds. The id is
// the key a value is stored under, while value_name is the form shown to the user.
Arg positional(std::string id, std::string value_name, std::string help, bool required,
               ValueParser parser = text_value()) {
    Arg a;
    a.id = std::move(id);
    a.value_name = std::move(value_name);
    a.help = std::move(help);
    a.required = required;
    a.parser = std::move(parser);
    return a;
}

// An option taking one value; its long name is the id with hyphens for underscores.
Arg option(std::string id, std::string value_name, std::string help, ValueParser parser = text_value()) {
    Arg a;
    // Copied, not moved: the id is still needed a few lines below, where it is moved into the Arg.
    // Swapping the two steps would derive the long name from a moved-from string.
    a.long_name = id;
    // Only the long name is rewritten; the id keeps its underscores. So `state_dir` is typed as
    // `--state-dir` but stays `state_dir` as an id.
    for (char& c : a.long_name)
        if (c == '_') c = '-';
    a.id = std::move(id);
    a.value_name = std::move(value_name);
    a.help = std::move(help);
    a.parser = std::move(parser);
    return a;
}

// A repeatable option: a singular long name, a plural id.
Arg repeated(std::string id, std::string long_name, std::string value_name, std::string help,
             ValueParser parser = text_value()) {
    Arg a = option(std::move(id), std::move(value_name), std::move(help), std::move(parser));
    // Replaces the name option() has just derived from the id. With id `leaves_out` and long name
    // `not`, the derived `leaves-out` is dropped and the user types `--not`.
    a.long_name = std::move(long_name);
    // Each use adds a value under the one id, so `--tag a --tag b` leaves two values under `tags`.
    a.action = ArgAction::append;
    return a;
}

// Goes through option() so that the long name follows the same hyphen rule. The empty value_name
// and the default text parser are left over from that, as a flag has no value to show or parse.
Arg flag(std::string id, std::string help) {
    Arg a = option(std::move(id), "", std::move(help));
    a.action = ArgAction::flag;
    return a;
}

// Takes and returns the Arg by value, so it can be wrapped around option() and within with_env().
// The default is kept as text, even for numeric options: `--count` has "3", not the number 3. The
// text is copied into the Arg, so the view passed in need only last for the call.
Arg with_default(Arg a, std::string_view value) {
    a.default_value = std::string(value);
    return a;
}

// Records only the variable's name; nothing is looked up while the tree is being built. It touches
// a different field from with_default(), so an Arg can carry both, and the order of wrapping makes
// no difference.
Arg with_env(Arg a, std::string env) {
    a.env = std::move(env);
    return a;
}

// Sets just the name and the help line. Marks such as `hidden` and `subcommand_required` keep
// their initial values, and code that needs them sets them on a named Command before moving it
// into its parent.
Command command(std::string name, std::string about) {
    Command c;
    c.name = std::move(name);
    c.about = std::move(about);
    return c;
}

// Keeps the default unit the same for each command that takes `--unit`. The help is passed in
// because the unit's use differs: most act on the service, while `report` reads its log.
Arg unit_option(std::string help) {
    return with_default(option("unit", "UNIT", std::move(help)), kDefaultUnit);
}

// Shared by `attach`, `detach` and `exit`, which work on the same configuration file and so must
// agree on its default path.
Arg config_option() {
    return with_default(option("config", "CONFIG", "The daemon's configuration file", path_value()),
                        kDefaultConfigPath);
}

// Has no default value on purpose of its help: when neither the option nor the variable is given,
// the value stays absent, and the directory is then to come from the running daemon or the system.
// A fixed default here would hide that case.
Arg state_dir_option() {
    return with_env(
        option("state_dir", "STATE_DIR",
               "The daemon's state directory: by default the one the running daemon says, or this "
               "system's",
               path_value()),
        "QUORVANET_STATE_DIR");
}

// Pairs a conversion function with its utf8 mark. The function returns either the value or the
// message for the user, so a refusal is an ordinary result and not an exception.
ValueParser parser(bool utf8, std::function<std::expected<ArgValue, std::string>(std::string_view)> f) {
    return ValueParser{utf8, std::move(f)};
}

// The platform's own wording for a text that is no address or prefix.
constexpr std::string_view kBadAddress = "invalid IP address syntax";

}  // namespace

// Takes the first base that is present. XDG_CONFIG_HOME=/x gives /x/quorvanet/networks; with only
// HOME=/home/u it is /home/u/.config/quorvanet/networks. The lookup is a parameter, so a caller
// can supply an environment other than the process's own.
std::filesystem::path owner_networks_dir_default(const EnvLookup& env) {
    std::filesystem::path base;
    if (auto xdg = env("XDG_CONFIG_HOME")) {
        base = *xdg;
    } else if (auto home = env("HOME")) {
        base = std::filesystem::path(*home) / ".config";
    } else {
        // With neither variable there is no fixed place to point to, so the path is relative and
        // depends on the directory the command is run from.
        base = ".";
    }
    return base / "quorvanet" / "networks";
}

// Hands the text to parse_ipv4_or_auto and passes its message on unchanged, as that error is
// already a text.
ValueParser ipv4_or_auto_value() {
    return parser(true, [](std::string_view s) -> std::expected<ArgValue, std::string> {
        auto choice = parse_ipv4_or_auto(s);
        if (!choice) return std::unexpected(std::move(choice).error());
        return *choice;
    });
}

// Differs from ipv4_or_auto_value() in that the error is an object, which has to be turned into
// text before it can be returned as the message.
ValueParser destination_value() {
    return parser(true, [](std::string_view s) -> std::expected<ArgValue, std::string> {
        auto destination = parse_destination(s);
        if (!destination) return std::unexpected(destination.error().to_string());
        return *destination;
    });
}

ValueParser pool_or_none_value() {
    return parser(true, [](std::string_view s) -> std::expected<ArgValue, std::string> {
        // An exact comparison, so `None` is not taken as the word; it goes on to the prefix
        // parser. The empty optional is a successful result that means "clear", not a failure.
        if (s == "none") return std::optional<IpPrefix>();
        // The test for a parsed prefix must come first, since `p->family()` may only be asked of a
        // result that holds one.
        if (const auto p = IpPrefix::parse(s); p && p->family() == Family::v4)
            return std::optional<IpPrefix>(*p);
        return std::unexpected(fmt::format("{} is neither an IPv4 prefix nor `none`", s));
    });
}

// Yields a plain IpPrefix, not an optional as pool_or_none_value() does. A well-formed IPv6 prefix
// gets the same message as a text that is no prefix.
ValueParser ipv4_prefix_value() {
    return parser(true, [](std::string_view s) -> std::expected<ArgValue, std::string> {
        if (const auto p = IpPrefix::parse(s); p && p->family() == Family::v4) return *p;
        return std::unexpected(std::string(kBadAddress));
    });
}

ValueParser ip_prefix_value() {
    return parser(true, [](std::string_view s) -> std::expected<ArgValue, std::string> {
        if (const auto p = IpPrefix::parse(s)) return *p;
        return std::unexpected(std::string(kBadAddress));
    });
}

// Adds what belongs to the program as a whole around the subcommands: the shared options, the
// version and the help line. cli_command_tree() sets none of these, so a caller with a root of its
// own gets the subcommands alone from it.
Command cli_command_root(const EnvLookup& env) {
    Command root = command(std::string(kRootName), "");
    Arg socket = with_env(with_default(option("socket", "SOCKET", "The daemon's API socket", path_value()),
                                       kDefaultSocketPath),
                          "QUORVANET_SOCKET");
    // Marked global because the socket, like `--json` below, is declared once on the root but
    // concerns the subcommands.
    socket.global = true;
    Arg json = flag("json", "Print the daemon's answer as JSON");
    json.global = true;
    root.arg(std::move(socket)).arg(std::move(json));
    // The root is moved in and assigned back, so the lines that follow work on the returned
    // Command and not on a moved-from one.
    root = cli_command_tree(std::move(root), env);
    root.subcommand_required = true;
    root.version = std::string(version_text());
    root.about = "quorvanet command-line interface";
    return root;
}

// Adds the top-level commands to whatever root it is given, keeping what that root already holds.
// `env` is needed only for the default of `network --dir`.
Command cli_command_tree(Command root, const EnvLookup& env) {
    root.subcommand(command("status", "Show this node's identity, addresses and counters"));
    root.subcommand(
        command("stop",
                "Stop the service: this computer uses its own connection again (what a crash left is "
                "removed too). It starts again with `quorvanet start`, or with the computer")
            .arg(unit_option("The systemd unit (Linux)")));
    root.subcommand(command("start", "Start the service again after `quorvanet stop`")
                        .arg(unit_option("The systemd unit (Linux)")));
    root.subcommand(
        command("restart",
                "Restart the service by this system's own plan, the computer kept closed meanwhile "
                "where an exit carries everything (ADR 0034, stage 5): what fails closed stays "
                "through the stop, and the start replaces it")
            .arg(unit_option("The systemd unit (Linux)")));
    Command keep_closed = command(
        "keep-closed",
        "Tell the running daemon that its next stop, within a minute, is a restart, so that it keeps what fails "
        "closed (for installers, before they stop the service to replace the programs; `restart`, `attach` and "
        "`detach` do it themselves)");
    // Set on a named Command because it must be in place before the move into the root. The
    // command is meant for installers, so it is kept out of what ordinary users are shown.
    keep_closed.hidden = true;
    root.subcommand(std::move(keep_closed));
    root.subcommand(command("peers", "List peers with their connection state, path and traffic"));

    Arg count = with_default(option("count", "COUNT", "Number of pings", u32_value()), "3");
    // The short form `-c` is set by hand, as the builders only ever derive a long name. That is
    // why `count` is a variable and not written inline like `timeout`.
    count.short_name = 'c';
    root.subcommand(
        command(
            "ping",
            "Ask a peer for an answer (QUIC's acknowledgement of a probe), connecting first if needed, and "
            "show the path to it and QUIC's round-trip time on it")
            .arg(positional("peer", "PEER", "Peer name, overlay address, or endpoint id (or a unique prefix)",
                            true))
            .arg(std::move(count))
            .arg(with_default(option("timeout", "TIMEOUT",
                                     "Seconds to wait for each answer (the first one may need to connect)",
                                     u64_value()),
                              "10")));
    root.subcommand(command("reload", "Re-read the configuration file (like SIGHUP)"));
    root.subcommand(
        command("members", "List the members of this node's managed network, with their last reports"));
    root.subcommand(
        command("links",
                "A router's links (ADR 0030, step 4): every router's record of the routers it holds "
                "a wire to, the links they make, and the way from here to each router"));
    root.subcommand(
        command("route",
                "A router's way for an address (ADR 0030, step 5): its written table's, its computed "
                "table's with each member's word on the address, and carry's")
            .arg(positional("address", "ADDRESS", "The address, IPv4 or IPv6", true, ip_addr_value())));
    // The ticket has the plain text parser, so no check of its form is attached here; judging the
    // ticket is left to the command.
    root.subcommand(
        command("join", "Join a network with a ticket from its owner")
            .arg(positional("ticket", "TICKET",
                            "The ticket (`quorvanet network add` or `network ticket` prints it)", true)));
    root.subcommand(
        command("leave",
                "Leave the managed network: the overlay goes down and the node forgets the network. "
                "The owner still lists it until they remove it"));
    // `--registrar` has no default, because leaving it out has a meaning of its own: the
    // configured registrar is kept while the network stays the same. An invented default would
    // override it.
    root.subcommand(
        command(
            "attach",
            "Attach this device to a network's routers, as one of its customers (ADR 0034): the ticket becomes "
            "`[access]` in the daemon's configuration, and the service is restarted to take it. A member of a "
            "network of its own leaves it: its chain is put aside in the state directory, kept, and what "
            "served the membership goes from the configuration (`chain`, `[[route]]`s, the members' "
            "`[[hint]]`s). Attached, a new ticket replaces its routers and its address")
            .arg(positional("ticket", "TICKET",
                            "The access ticket (`quorvanet network customer add` prints it)", true))
            .arg(option(
                "registrar", "REGISTRAR",
                "The registrar to ask for the ticket again (ADR 0036, stage 2): its `https://<host>`, the "
                "one the ticket came from. Without it, the registrar the configuration names is kept while "
                "the ticket is for the same network"))
            .arg(config_option())
            .arg(unit_option("The systemd unit to restart (Linux)"))
            .arg(state_dir_option()));
    // Undoes `attach` from what that command put aside, so it takes the same `--config`, `--unit`
    // and `--state-dir`, built by the same functions. Whoever gave `attach` other paths needs to
    // give them here too.
    root.subcommand(
        command(
            "detach",
            "The way back (ADR 0034): an attached device that `attach` moved from a network of its own returns "
            "to it. The configuration and the chain `attach` kept are put back, the service restarted; the "
            "attachment's configuration is kept beside in turn, for `attach` to move it forward again")
            .arg(config_option())
            .arg(unit_option("The systemd unit to restart (Linux)"))
            .arg(state_dir_option())
            .arg(option("network", "NETWORK", "The network to return to, if the chains of several are kept",
                        network_id_value())));
    // MEMBER is optional because its absence selects another action: with a name or `off` the
    // command changes the setting, without one it shows the current state.
    root.subcommand(
        command(
            "exit",
            "The member this node sends everything through, in its configuration file: its name, or `off`. "
            "Without one, shows the current exit. Takes a restart of the daemon. On a device that attaches "
            "(ADR 0034): the router to put first, and the service is restarted; without one, its routers in "
            "order and which carries")
            .arg(positional("member", "MEMBER",
                            "The exit's name in the network, or `off`; a router's name on a device", false))
            .arg(config_option())
            .arg(unit_option("The systemd unit to restart (Linux), on a device that attaches")));
    root.subcommand(
        command("customers",
                "A router's customers (ADR 0034): one line each, by node ID (a router knows no name), "
                "with its address, whether it is attached and since when, its path and its RTT, and the "
                "bytes each way")
            .arg(flag("attached", "Only those attached now")));
    root.subcommand(
        command(
            "report",
            "Everything a tester sends us (docs/testers.md): the system, this node, its network check, its "
            "peers, pings to the members its routes go through, and the last hour of its log. It contains this "
            "computer's IP addresses, unless `--private`")
            .arg(unit_option("The systemd unit whose log to include"))
            .arg(flag(
                "private",
                "Leave out the IP addresses (each becomes the kind it was: public, private, CGNAT, …) and the "
                "home directory: what the testers' page asks for")));

    // Works on a set's file and names no network. The hash it prints is the version that `network
    // set` records in the chain for the same list.
    Command set = command("set", "Sets of prefixes, as a router reads them (ADR 0030, step 3)");
    set.subcommand(
        command(
            "hash",
            "Print the hash that names the version of the set a file lists: BLAKE3 over its canonical form (its "
            "prefixes sorted, each once, without comments), as a router's status shows it and a chain will "
            "name it. Comments, the lines' order and a prefix listed twice change the file, not the set")
            .arg(positional("file", "FILE", "The set's file: one prefix per line, `#` starting a comment",
                            true, path_value())));
    // `quorvanet set` does nothing by itself, so it has to be followed by a subcommand such as
    // `hash`.
    set.subcommand_required = true;
    root.subcommand(std::move(set));

    Command network =
        command("network", "Manage networks you own: sign the blocks of their chains, which say who belongs");
    // The default directory is worked out now, while the tree is built, from the environment
    // passed in. The temporary string it yields lives until the end of this statement, long enough
    // for with_default() to copy it.
    network.arg(
        with_env(with_default(option("dir", "DIR", "Directory holding the networks you manage", path_value()),
                              owner_networks_dir_default(env).string()),
                 "QUORVANET_NETWORKS_DIR"));
    network.arg(
        flag("offline",
             "Work on the owner's files alone: the local daemon is neither asked nor told (a machine that is "
             "no member, a script)"));
    // Declared on `network` itself, like `--dir` and `--offline`, so that the three are defined
    // once for its subcommands. Unlike `--socket` and `--json`, they are not marked global.
    network.arg(
        flag("force",
             "Sign on this copy even if the local daemon's chain has parted from it (the owner signed on "
             "another device meanwhile): the longer branch wins"));
    network = cli_network_command_tree(std::move(network));
    network.subcommand_required = true;
    root.subcommand(std::move(network));
    return root;
}

// Adds the subcommands only; the options shared by them and the `subcommand_required` mark are the
// caller's. Apart from `create`, which names a new network, and the `customer` group, each command
// here has the network as its first positional.
Command cli_network_command_tree(Command network) {
    network.subcommand(
        command(
            "create",
            "Create a network: a new owner key, whose public half is the network's id, and the chain's genesis "
            "block")
            .arg(positional("name", "NAME", "A name for the network, for your own reference", true))
            .arg(option("pool", "POOL",
                        "IPv4 range for pinned member addresses; without one, members are IPv6-only",
                        ipv4_prefix_value())));
    // The absence of `--id` decides which node is meant: this one, which then joins, or another
    // one, for which a ticket is printed. The ID is taken as text, with no parser for its form
    // attached here.
    network.subcommand(
        command(
            "add",
            "List a node, in a new block of the chain. Without `--id` it is this node, which joins; otherwise "
            "prints the ticket the other node joins with")
            .arg(positional("network", "NETWORK", "The network", true))
            .arg(positional("node", "NODE", "The node's name in the network", true))
            .arg(option("id", "ID", "The node's ID (`quorvanet status` on that node shows it)"))
            .arg(option("ipv4", "IPV4",
                        "Pin an IPv4 address: a specific one, or `auto` for the lowest free one",
                        ipv4_or_auto_value()))
            .arg(repeated("tags", "tag", "TAGS", "Policy tags (repeatable)")));
    network.subcommand(command("remove", "Remove a node, in a new block of the chain")
                           .arg(positional("network", "NETWORK", "The network", true))
                           .arg(positional("node", "NODE", "The node's name", true)));
    // Not required, since an empty list is a valid request: it clears the member's routes.
    Arg routes = positional("routes", "ROUTES", "Prefixes, such as 192.168.1.0/24", false, ip_prefix_value());
    routes.action = ArgAction::many;
    network.subcommand(
        command(
            "routes",
            "Set the routes a member may carry traffic for, in a new block of the chain (ADR 0015): an exit's "
            "default routes, a subnet router's LAN. The member's operator and each client still decide whether "
            "to use them. Without routes, clears them. With `--set` or `--not`, what it lets out names the "
            "network's sets, and leaves some out (ADR 0030, step 3): a block of format 4, which every member "
            "must read")
            .arg(positional("network", "NETWORK", "The network", true))
            .arg(positional("node", "NODE", "The node's name", true))
            .arg(std::move(routes))
            .arg(flag("exit", "Both default routes, `0.0.0.0/0` and `::/0`: an exit"))
            .arg(repeated(
                "sets", "set", "SETS",
                "A set of the network's it lets out, by name (repeatable; `network set` names it first)"))
            .arg(repeated(
                "leaves_out", "not", "LEAVES_OUT",
                "What it leaves out of what it lets out: a prefix, or a set's name (repeatable). The "
                "longest match decides, and on a tie, leaving out wins",
                destination_value())));
    Arg file = positional("file", "FILE", "The set's file: one prefix per line, `#` starting a comment", true,
                          path_value());
    // Together with the next line this asks for exactly one of FILE and `--remove`: giving neither
    // is refused by this rule, giving both by the other. The two strings refer to the `remove`
    // flag added below, so renaming that flag means changing them as well.
    file.required_unless = "remove";
    file.conflicts_with = "remove";
    network.subcommand(
        command(
            "set",
            "Name the network's set `name` by the hash of the list in `file` (ADR 0030, step 3): the version "
            "the routers should hold, as `quorvanet set hash` prints it. The lists themselves stay files on the "
            "routers. With `--remove`, the set goes, unless a member's routes name it. A block of format 4: "
            "before the first, make sure every member runs a version that reads it, or they stop following the "
            "chain there")
            .arg(positional("network", "NETWORK", "The network", true))
            .arg(positional("name", "NAME", "The set's name, a DNS label", true))
            .arg(std::move(file))
            .arg(flag("remove", "Take the set out")));
    network.subcommand(
        command("list", "Show the members, and how many customers, as the master copy of the chain says")
            .arg(positional("network", "NETWORK", "The network", true))
            .arg(flag("customers", "List the customers too: node ID, IPv4 address, IPv6 address")));
    Command customer =
        command("customer",
                "Manage the network's customers (ADR 0034): nodes that may attach to its routers, "
                "which hold no copy of the chain and take no part in gossip");
    customer = cli_customer_command_tree(std::move(customer));
    // Set here and not in cli_customer_command_tree(), in the same way as the caller marks
    // `network`: the function that creates a group also says that it cannot stand alone.
    customer.subcommand_required = true;
    network.subcommand(std::move(customer));
    network.subcommand(
        command("publish",
                "Hand the master copy of the chain to the local daemon, which passes it on if it is a member")
            .arg(positional("network", "NETWORK", "The network", true)));
    // Signs no block, as the nodes it serves are already listed. `--contact` has no default, and
    // its absence means this node is the one to ask.
    network.subcommand(
        command(
            "ticket",
            "Print a ticket for nodes the network already lists (a lost ticket, a node that left), naming this "
            "node as the member to ask, or the member `--contact` names")
            .arg(positional("network", "NETWORK", "The network", true))
            .arg(option(
                "contact", "CONTACT",
                "The member a joining node asks for the chain (its name), instead of this node: one that "
                "holds the chain listing the joining node")));
    return network;
}

// Customers are known by node ID alone, so `add` and `remove` take the ID as a required
// positional. In the `network` commands of the same names a node is given by name, and the ID is
// optional.
Command cli_customer_command_tree(Command customer) {
    // The hints are kept as text, so splitting `<member>=<address>` at the equals sign is left to
    // the command. The order of the `--router` options carries meaning: it is the order in which
    // the device tries them.
    customer.subcommand(
        command(
            "add",
            "List a node as a customer, in a new block of the chain, and print its addresses: its IPv4 address, "
            "if it has one, and the IPv6 address derived from its ID; then the access ticket it attaches with "
            "(`quorvanet attach`). The block is of format 3: the network's members (its routers) must all run a "
            "version that reads it, or they stop following the chain there")
            .arg(positional("network", "NETWORK", "The network", true))
            .arg(positional("id", "ID", "The node's ID (`quorvanet status` on that node shows it)", true))
            .arg(option(
                "ipv4", "IPV4",
                "An IPv4 address from the customer pool: a specific one, or `auto` for the lowest free one "
                "after the routers' own. Without it, IPv6 only",
                ipv4_or_auto_value()))
            .arg(repeated("routers", "router", "ROUTERS",
                          "A router the ticket names, a member's name, in the order the device tries them "
                          "(repeatable). By default, every member that holds a default route"))
            .arg(repeated("hints", "hint", "HINTS",
                          "Where a router may be reached, for the ticket: `<member>=<relay URL>` or "
                          "`<member>=<address:port>` (repeatable). It says where, never that it belongs")));
    customer.subcommand(command("remove", "Remove a customer, in a new block of the chain")
                            .arg(positional("network", "NETWORK", "The network", true))
                            .arg(positional("id", "ID", "The customer's node ID", true)));
    // The range is required, so clearing it has to be spelled out as `none`; leaving it out is an
    // error and not a request to clear, unlike the empty list of `network routes`. The `--pool` of
    // `network create` needs no such word, since there leaving the option out already says that no
    // range is wanted.
    customer.subcommand(
        command(
            "pool",
            "Set the range customers' IPv4 addresses come from, in a new block of the chain: a private-use "
            "range apart from the members' pool, whose first address is the routers' own. `none` clears it. It "
            "cannot leave out an address a customer holds. This is the first block of format 3 a network gets: "
            "before it, make sure every member (every router) runs a version that reads format 3, or they stop "
            "following the chain there")
            .arg(positional("network", "NETWORK", "The network", true))
            .arg(positional("pool", "POOL", "The range, such as 100.96.0.0/16, or `none`", true,
                            pool_or_none_value())));
    return customer;
}

}  // namespace qv::cli
