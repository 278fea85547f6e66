/*
 * Checks cli_parse from whole argument lists to its two results: a typed record of the command, or
 * a ParseExit with a status and the texts for the two output streams. Tables pair arguments, and
 * where it matters an environment, with the expected record, refusal or help, and a loop puts the
 * program's name in front and parses each row. Expected help is mostly rendered from
 * cli_command_root, while literals pin the usage lines, one full page and the wording of refusals.
 * The last test goes around the command line and fills Matches by hand to reach failures of the
 * conversion itself.
 */
#include "cli/command_line.hpp"

#include <map>

#include <gtest/gtest.h>

#include "base/version.hpp"
#include "cli/tree.hpp"
#include "control/network_id.hpp"

namespace qv::cli {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The returned function refers to env and does not copy it, so the map must outlive each call. A
// temporary map written inside a cli_parse call is enough, because it lives until that whole
// expression ends.
EnvLookup lookup(const Env& env) {
    return [&env](std::string_view name) -> std::optional<std::string> {
        // std::less<> makes the map's comparison transparent, so the string_view is looked up
        // without building a std::string first. An absent name gives nullopt, which is not the
        // same as a variable set to an empty text.
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
}

// The program is given by its full path here. Usage texts show the last component alone, so these
// cases still read "quorvanet".
std::vector<std::string> argv_of(std::initializer_list<std::string> words) {
    std::vector<std::string> v{"/usr/bin/quorvanet"};
    v.insert(v.end(), words);
    return v;
}

// Without an env the map is empty: not even HOME is set, and the built-in defaults apply. The
// default map is a temporary of the caller's expression, so it is still there while the parse
// runs.
std::expected<Cli, ParseExit> parse(std::initializer_list<std::string> words, const Env& env = {}) {
    return cli_parse(argv_of(words), lookup(env));
}

// A fixed HOME makes the default networks directory /home/u/.config/quorvanet/networks, whoever
// runs the tests.
const Env kHome{{"HOME", "/home/u"}};
const std::filesystem::path kSocket = "/run/quorvanet/quorvanetd.sock";

// Fills in what a command line without --json and --socket yields, so that a row in the table
// spells out these two only when it is about them.
Cli cli_of(CliCommand c, bool json = false, std::filesystem::path socket = kSocket) {
    return Cli{std::move(socket), json, std::move(c)};
}

// The directory is the one that follows from kHome, so a record built here matches only a parse
// made with that environment and without --dir.
Network network_of(NetworkCommand c, bool offline = false) {
    return Network{"/home/u/.config/quorvanet/networks", offline, false, std::move(c)};
}

// The result is used without a check, so s has to be a valid prefix; a text that does not parse
// must not be passed here.
IpPrefix prefix(std::string_view s) { return *IpPrefix::parse(s); }

TEST(CommandLine, RecordsAsTheArgumentsGiveThem) {
    // Sixty-four hexadecimal digits. The detach rows give the same digits in capitals and in mixed
    // case and expect this one value, so the case of the letters does not matter in a network id.
    const control::NetworkId id = *control::network_id_parse(std::string(64, 'A'));
    struct Case {
        std::vector<std::string> args;
        Cli want;
    };
    const std::vector<Case> cases = {
        {{"status"}, cli_of(Status{})},
        {{"--json", "status"}, cli_of(Status{}, true)},
        {{"status", "--json"}, cli_of(Status{}, true)},
        {{"stop"}, cli_of(Stop{"quorvanetd"})},
        {{"stop", "--unit", "other"}, cli_of(Stop{"other"})},
        {{"start"}, cli_of(Start{"quorvanetd"})},
        {{"restart", "--unit=x"}, cli_of(Restart{"x"})},
        {{"keep-closed"}, cli_of(KeepClosed{})},
        {{"peers"}, cli_of(Peers{})},
        {{"ping", "bob"}, cli_of(Ping{"bob", 3, 10})},
        {{"ping", "bob", "-c", "0"}, cli_of(Ping{"bob", 0, 10})},
        {{"ping", "-c5", "bob"}, cli_of(Ping{"bob", 5, 10})},
        {{"ping", "bob", "--count", "4294967295", "--timeout", "18446744073709551615"},
         cli_of(Ping{"bob", 4294967295u, 18446744073709551615ull})},
        {{"--socket", "/s", "ping", "bob"}, cli_of(Ping{"bob", 3, 10}, false, "/s")},
        {{"ping", "--socket", "/s", "bob"}, cli_of(Ping{"bob", 3, 10}, false, "/s")},
        {{"ping", "bob", "--socket=/s"}, cli_of(Ping{"bob", 3, 10}, false, "/s")},
        {{"reload"}, cli_of(Reload{})},
        {{"members"}, cli_of(Members{})},
        {{"links"}, cli_of(Links{})},
        {{"route", "10.1.2.3"}, cli_of(Route{*IpAddr::parse("10.1.2.3")})},
        {{"route", "fd00::1"}, cli_of(Route{*IpAddr::parse("fd00::1")})},
        {{"join", "T1CKET"}, cli_of(Join{"T1CKET"})},
        {{"leave"}, cli_of(Leave{})},
        {{"attach", "tk"},
         cli_of(Attach{"tk", std::nullopt, "/etc/quorvanet/quorvanet.toml", "quorvanetd", std::nullopt})},
        {{"attach", "tk", "--registrar", "https://r", "--config", "c.toml", "--unit", "u", "--state-dir",
          "rel"},
         cli_of(Attach{"tk", "https://r", "c.toml", "u", "rel"})},
        {{"detach"},
         cli_of(Detach{"/etc/quorvanet/quorvanet.toml", "quorvanetd", std::nullopt, std::nullopt})},
        {{"detach", "--network", std::string(64, 'A')},
         cli_of(Detach{"/etc/quorvanet/quorvanet.toml", "quorvanetd", std::nullopt, id})},
        {{"detach", "--network", std::string(32, 'a') + std::string(32, 'A')},
         cli_of(Detach{"/etc/quorvanet/quorvanet.toml", "quorvanetd", std::nullopt, id})},
        {{"exit"}, cli_of(Exit{std::nullopt, "/etc/quorvanet/quorvanet.toml", "quorvanetd"})},
        {{"exit", "off"}, cli_of(Exit{"off", "/etc/quorvanet/quorvanet.toml", "quorvanetd"})},
        {{"customers"}, cli_of(Customers{false})},
        {{"customers", "--attached"}, cli_of(Customers{true})},
        {{"report"}, cli_of(Report{"quorvanetd", false})},
        {{"report", "--private"}, cli_of(Report{"quorvanetd", true})},
        {{"set", "hash", "list.txt"}, cli_of(Set{Hash{"list.txt"}})},
        {{"network", "create", "home"}, cli_of(network_of(NetworkCreate{"home", std::nullopt}))},
        {{"network", "--offline", "create", "home", "--pool", "10.7.0.1/24"},
         cli_of(network_of(NetworkCreate{"home", prefix("10.7.0.1/24")}, true))},
        {{"network", "add", "net", "n"},
         cli_of(network_of(NetworkAdd{"net", "n", std::nullopt, std::nullopt, {}}))},
        {{"network", "add", "net", "n", "--tag", "a", "--tag", "b", "--ipv4", "auto", "--id", "ID"},
         cli_of(network_of(NetworkAdd{"net", "n", "ID", Ipv4Choice::automatic(), {"a", "b"}}))},
        {{"network", "add", "net", "n", "--ipv4", "10.0.0.7"},
         cli_of(network_of(
             NetworkAdd{"net", "n", std::nullopt, Ipv4Choice::of(*IpAddr::parse("10.0.0.7")), {}}))},
        {{"network", "remove", "net", "n"}, cli_of(network_of(NetworkRemove{"net", "n"}))},
        {{"network", "routes", "net", "n"}, cli_of(network_of(NetworkRoutes{"net", "n", {}, false, {}, {}}))},
        {{"network", "routes", "net", "n", "10.0.0.0/8", "fd00::/8", "--exit"},
         cli_of(network_of(
             NetworkRoutes{"net", "n", {prefix("10.0.0.0/8"), prefix("fd00::/8")}, true, {}, {}}))},
        {{"network", "routes", "net", "n", "--set", "lan", "--not", "10.0.0.0/8", "--not", "lan-2", "--not",
          std::string(63, 'a')},
         cli_of(network_of(NetworkRoutes{"net",
                                         "n",
                                         {},
                                         false,
                                         {"lan"},
                                         {control::Destination::prefix(prefix("10.0.0.0/8")),
                                          control::Destination::set("lan-2"),
                                          control::Destination::set(std::string(63, 'a'))}}))},
        {{"network", "set", "net", "lan", "--remove"},
         cli_of(network_of(NetworkSet{"net", "lan", std::nullopt, true}))},
        {{"network", "set", "net", "lan", "f.txt"},
         cli_of(network_of(NetworkSet{"net", "lan", "f.txt", false}))},
        {{"network", "list", "net", "--customers"}, cli_of(network_of(NetworkList{"net", true}))},
        {{"network", "customer", "add", "net", "ID", "--router", "r1", "--router", "r2", "--hint",
          "r1=1.2.3.4:5"},
         cli_of(network_of(
             NetworkCustomer{CustomerAdd{"net", "ID", std::nullopt, {"r1", "r2"}, {"r1=1.2.3.4:5"}}}))},
        {{"network", "customer", "remove", "net", "ID"},
         cli_of(network_of(NetworkCustomer{CustomerRemove{"net", "ID"}}))},
        {{"network", "customer", "pool", "net", "none"},
         cli_of(network_of(NetworkCustomer{CustomerPool{"net", std::nullopt}}))},
        {{"network", "customer", "pool", "net", "100.96.0.0/16"},
         cli_of(network_of(NetworkCustomer{CustomerPool{"net", prefix("100.96.0.0/16")}}))},
        {{"network", "publish", "net"}, cli_of(network_of(NetworkPublish{"net"}))},
        {{"network", "ticket", "net", "--contact", "m"}, cli_of(network_of(NetworkTicket{"net", "m"}))},
        {{"ping", "--", "-odd"}, cli_of(Ping{"-odd", 3, 10})},
    };
    for (const Case& c : cases) {
        // cli_parse expects the whole argument vector, so the program's name has to come first;
        // without it the command would be taken for the name.
        std::vector<std::string> args{"quorvanet"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto got = cli_parse(args, lookup(kHome));
        ASSERT_TRUE(got.has_value()) << c.args.front() << ": " << (got ? "" : got.error().err);
        // The whole record is compared, so a field that a row does not mention must still have its
        // default, such as 3 pings and 10 seconds.
        EXPECT_EQ(*got, c.want) << testing::PrintToString(c.args);
    }
}

TEST(CommandLine, EnvironmentComesBetweenTheOptionAndTheDefault) {
    struct Case {
        Env env;
        std::vector<std::string> args;
        // A predicate looks at the one field in question, because the rows use different commands
        // whose records have different types.
        std::function<bool(const Cli&)> check;
        const char* what;
    };
    // An option beats its variable, and the variable beats the default. The networks directory has
    // more steps: --dir, QUORVANET_NETWORKS_DIR, then quorvanet/networks below XDG_CONFIG_HOME,
    // below HOME's .config, and last below the working directory. With XDG_CONFIG_HOME=/x and
    // HOME=/h it is /x/quorvanet/networks. The state directory has no default: it stays empty, so
    // later code can tell that nobody named one.
    const std::vector<Case> cases = {
        {{}, {"status"}, [](const Cli& c) { return c.socket == kSocket; }, "socket default"},
        {{{"QUORVANET_SOCKET", "/env.sock"}},
         {"status"},
         [](const Cli& c) { return c.socket == "/env.sock"; },
         "socket from the environment"},
        {{{"QUORVANET_SOCKET", "/env.sock"}},
         {"status", "--socket", "/opt.sock"},
         [](const Cli& c) { return c.socket == "/opt.sock"; },
         "socket option over the environment"},
        {{{"QUORVANET_STATE_DIR", "/st"}},
         {"attach", "t"},
         [](const Cli& c) { return std::get<Attach>(c.command).state_dir == "/st"; },
         "state dir from the environment"},
        {{{"QUORVANET_STATE_DIR", "/st"}},
         {"detach", "--state-dir", "/o"},
         [](const Cli& c) { return std::get<Detach>(c.command).state_dir == "/o"; },
         "state dir option over the environment"},
        {{}, {"detach"}, [](const Cli& c) { return !std::get<Detach>(c.command).state_dir; }, "no state dir"},
        {{{"QUORVANET_NETWORKS_DIR", "/nets"}, {"HOME", "/h"}},
         {"network", "publish", "n"},
         [](const Cli& c) { return std::get<Network>(c.command).dir == "/nets"; },
         "networks dir from the environment"},
        {{{"QUORVANET_NETWORKS_DIR", "/nets"}},
         {"network", "--dir", "/d", "publish", "n"},
         [](const Cli& c) { return std::get<Network>(c.command).dir == "/d"; },
         "networks dir option over the environment"},
        {{{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}},
         {"network", "publish", "n"},
         [](const Cli& c) { return std::get<Network>(c.command).dir == "/x/quorvanet/networks"; },
         "XDG_CONFIG_HOME over HOME"},
        {{},
         {"network", "publish", "n"},
         [](const Cli& c) { return std::get<Network>(c.command).dir == "./quorvanet/networks"; },
         "neither: the working directory"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"quorvanet"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto got = cli_parse(args, lookup(c.env));
        ASSERT_TRUE(got.has_value()) << c.what << ": " << (got ? "" : got.error().err);
        // std::get throws if the parse chose another command, so a row whose arguments lead to the
        // wrong record fails as well.
        EXPECT_TRUE(c.check(*got)) << c.what;
    }
}

TEST(CommandLine, PathsKeepTheirBytesAndTextsMustBeUtf8) {
    // The byte 0xff occurs in no valid UTF-8 text, but a Linux file name may hold it.
    const std::string bad = "f\xff.txt";
    auto got = cli_parse({"quorvanet", "set", "hash", bad}, lookup({}));
    ASSERT_TRUE(got.has_value());
    // The file's name must come back byte for byte; replacing the odd byte would make the command
    // open a different file.
    EXPECT_EQ(std::get<Hash>(std::get<Set>(got->command).command).file.string(), bad);

    // A ticket is text, so the same word is refused here. The message neither repeats the word nor
    // says which one it was, so the bad byte does not reach the terminal.
    auto refused = cli_parse({"quorvanet", "join", bad}, lookup({}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().status, 2);
    EXPECT_EQ(refused.error().err,
              "error: invalid UTF-8 was detected in one or more arguments\n\nUsage: quorvanet join [OPTIONS] "
              "<TICKET>\n\nFor more information, try '--help'.\n");
}

// The shape for mistakes in how the command line is put together: an unknown command or option, a
// missing or repeated argument, or two that exclude each other. The usage is that of the innermost
// command reached.
std::string with_usage(std::string_view message, std::string_view usage) {
    return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message, usage);
}

// The shape for a value that was found in its place but could not be converted. It has no usage
// line, since the arguments themselves were in order.
std::string bare(std::string_view message) {
    return fmt::format("error: {}\n\nFor more information, try '--help'.\n", message);
}

TEST(CommandLine, RefusalsGoToStandardErrorWithStatusTwo) {
    // The tail shared by the rows for bad set names; the refused name stands in front of it.
    const std::string set_name =
        "is not a set's name (lowercase letters, digits and inner hyphens; not \"uplink\")";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"bogus"}, with_usage("unrecognized subcommand 'bogus'", "quorvanet [OPTIONS] <COMMAND>")},
        {{"Status"}, with_usage("unrecognized subcommand 'Status'", "quorvanet [OPTIONS] <COMMAND>")},
        {{"--bogus"}, with_usage("unexpected argument '--bogus' found", "quorvanet [OPTIONS] <COMMAND>")},
        {{"status", "extra"}, with_usage("unexpected argument 'extra' found", "quorvanet status [OPTIONS]")},
        {{"status", "--version"},
         with_usage("unexpected argument '--version' found", "quorvanet status [OPTIONS]")},
        {{"status", "-V"}, with_usage("unexpected argument '-V' found", "quorvanet status [OPTIONS]")},
        {{"--json"},
         with_usage(
             "'quorvanet' requires a subcommand but one was not provided\n  [subcommands: status, stop, start, "
             "restart, peers, ping, reload, members, links, route, join, leave, attach, detach, exit, "
             "customers, report, set, network, help]",
             "quorvanet [OPTIONS] <COMMAND>")},
        {{"ping"},
         with_usage("the following required arguments were not provided:\n  <PEER>",
                    "quorvanet ping [OPTIONS] <PEER>")},
        {{"ping", "p", "--count"},
         with_usage("a value is required for '--count <COUNT>' but none was supplied",
                    "quorvanet ping [OPTIONS] <PEER>")},
        {{"ping", "p", "--count", "1", "-c", "2"},
         with_usage("the argument '--count <COUNT>' cannot be used multiple times",
                    "quorvanet ping [OPTIONS] <PEER>")},
        {{"ping", "p", "-c", "4294967296"},
         bare("invalid value '4294967296' for '--count <COUNT>': 4294967296 is not in 0..=4294967295")},
        {{"ping", "p", "--count=-1"},
         bare("invalid value '-1' for '--count <COUNT>': -1 is not in 0..=4294967295")},
        {{"ping", "p", "-c", "x"},
         bare("invalid value 'x' for '--count <COUNT>': invalid digit found in string")},
        {{"ping", "p", "--timeout", "18446744073709551616"},
         bare(
             "invalid value '18446744073709551616' for '--timeout <TIMEOUT>': number too large to fit in target "
             "type")},
        {{"ping", "p", "--timeout="},
         bare("invalid value '' for '--timeout <TIMEOUT>': cannot parse integer from empty string")},
        {{"status", "--json=yes"},
         with_usage("unexpected value 'yes' for '--json' found; no more were expected",
                    "quorvanet status [OPTIONS]")},
        {{"route", "10.1.2"}, bare("invalid value '10.1.2' for '<ADDRESS>': invalid IP address syntax")},
        {{"route", "example.com"},
         bare("invalid value 'example.com' for '<ADDRESS>': invalid IP address syntax")},
        {{"detach", "--network", std::string(63, 'a')},
         bare("invalid value '" + std::string(63, 'a') +
              "' for '--network <NETWORK>': a network id is 64 hexadecimal characters")},
        {{"detach", "--network", std::string(65, 'a')},
         bare("invalid value '" + std::string(65, 'a') +
              "' for '--network <NETWORK>': a network id is 64 hexadecimal characters")},
        {{"detach", "--network", std::string(63, 'a') + "g"},
         bare("invalid value '" + std::string(63, 'a') +
              "g' for '--network <NETWORK>': a network id is 64 hexadecimal characters")},
        {{"set", "bogus"},
         with_usage("unrecognized subcommand 'bogus'", "quorvanet set [OPTIONS] <COMMAND>")},
        {{"set", "hash"},
         with_usage("the following required arguments were not provided:\n  <FILE>",
                    "quorvanet set hash [OPTIONS] <FILE>")},
        {{"network", "Create"},
         with_usage("unrecognized subcommand 'Create'", "quorvanet network [OPTIONS] <COMMAND>")},
        {{"network", "cre"},
         with_usage("unrecognized subcommand 'cre'", "quorvanet network [OPTIONS] <COMMAND>")},
        {{"network", "create", "n", "--offline"},
         with_usage("unexpected argument '--offline' found", "quorvanet network create [OPTIONS] <NAME>")},
        {{"network", "create", "n", "--pool", "10.0.0.0"},
         bare("invalid value '10.0.0.0' for '--pool <POOL>': invalid IP address syntax")},
        {{"network", "create", "n", "--pool", "fd00::/8"},
         bare("invalid value 'fd00::/8' for '--pool <POOL>': invalid IP address syntax")},
        {{"network", "routes", "net", "n", "10.0.0.1"},
         bare("invalid value '10.0.0.1' for '<ROUTES>': invalid IP address syntax")},
        {{"network", "routes", "net", "n", "--not", "uplink"},
         bare("invalid value 'uplink' for '--not <LEAVES_OUT>': uplink " + set_name)},
        {{"network", "routes", "net", "n", "--not", "Lan"},
         bare("invalid value 'Lan' for '--not <LEAVES_OUT>': Lan " + set_name)},
        {{"network", "routes", "net", "n", "--not", "lan-"},
         bare("invalid value 'lan-' for '--not <LEAVES_OUT>': lan- " + set_name)},
        {{"network", "routes", "net", "n", "--not=-lan"},
         bare("invalid value '-lan' for '--not <LEAVES_OUT>': -lan " + set_name)},
        {{"network", "routes", "net", "n", "--not", std::string(64, 'a')},
         bare("invalid value '" + std::string(64, 'a') +
              "' for '--not <LEAVES_OUT>': " + std::string(64, 'a') + " " + set_name)},
        {{"network", "add", "net", "n", "--ipv4", "AUTO"},
         bare("invalid value 'AUTO' for '--ipv4 <IPV4>': AUTO is neither an IPv4 address nor `auto`")},
        {{"network", "add", "net", "n", "--ipv4", "10.0.0.0/8"},
         bare(
             "invalid value '10.0.0.0/8' for '--ipv4 <IPV4>': 10.0.0.0/8 is neither an IPv4 address nor `auto`")},
        {{"network", "customer", "add", "net", "id", "--ipv4", "fd00::1"},
         bare("invalid value 'fd00::1' for '--ipv4 <IPV4>': fd00::1 is neither an IPv4 address nor `auto`")},
        {{"network", "customer", "pool", "net", "None"},
         bare("invalid value 'None' for '<POOL>': None is neither an IPv4 prefix nor `none`")},
        {{"network", "set", "net", "lan", "f", "--remove"},
         with_usage("the argument '--remove' cannot be used with '<FILE>'",
                    "quorvanet network set [OPTIONS] <NETWORK> <NAME> [FILE]")},
        {{"network", "set", "net", "lan"},
         with_usage("the following required arguments were not provided:\n  <FILE>",
                    "quorvanet network set [OPTIONS] <NETWORK> <NAME> [FILE]")},
        {{"network", "add", "net"},
         with_usage("the following required arguments were not provided:\n  <NODE>",
                    "quorvanet network add [OPTIONS] <NETWORK> <NODE>")},
        {{"network", "customer", "cut"},
         with_usage("unrecognized subcommand 'cut'", "quorvanet network customer [OPTIONS] <COMMAND>")},
        {{"help", "bogus"}, with_usage("unrecognized subcommand 'bogus'", "quorvanet [OPTIONS] <COMMAND>")},
        {{"join", "a\x1b[2Jb", "extra\x07"},
         with_usage("unexpected argument 'extra\\u{7}' found", "quorvanet join [OPTIONS] <TICKET>")},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"quorvanet"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto got = cli_parse(args, lookup(kHome));
        ASSERT_FALSE(got.has_value()) << testing::PrintToString(c.args);
        EXPECT_EQ(got.error().status, 2) << testing::PrintToString(c.args);
        // Nothing may go to standard output on a refusal, or a script reading the command's output
        // would take the message for data.
        EXPECT_EQ(got.error().out, "") << testing::PrintToString(c.args);
        // The full text is compared, blank lines included, so a change in wording, in an
        // argument's placeholder or in a usage line has to be made here as well.
        EXPECT_EQ(got.error().err, c.err) << testing::PrintToString(c.args);
    }
}

TEST(CommandLine, NothingAfterACommandThatNeedsOneShowsItsHelpOnStandardError) {
    // The tree is built apart from the parse, to render the help that the parse is expected to
    // give by itself.
    const Command root = cli_command_root(lookup(kHome));
    struct Case {
        std::vector<std::string> args;
        Env env;
        std::vector<std::string> path;  // whose help, or none for a refusal
        bool help;
    };
    // A command that needs a subcommand shows its help when nothing at all was given at its level.
    // An option there counts as something, and so does a variable that feeds one: with
    // QUORVANET_SOCKET set, a bare "quorvanet" is refused, though the user typed no argument.
    const std::vector<Case> cases = {
        {{}, kHome, {}, true},
        {{"set"}, kHome, {"set"}, true},
        {{"network"}, kHome, {"network"}, true},
        {{"network", "customer"}, kHome, {"network", "customer"}, true},
        // Something was given, so it is a refusal, not the help.
        {{}, {{"QUORVANET_SOCKET", "/s"}}, {}, false},
        {{"network"}, {{"QUORVANET_NETWORKS_DIR", "/n"}}, {"network"}, false},
        {{"network", "--offline"}, kHome, {"network"}, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"quorvanet"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto got = cli_parse(args, lookup(c.env));
        ASSERT_FALSE(got.has_value());
        // The help shown here was not asked for, so the status is 2 and the text goes to standard
        // error, unlike help after --help.
        EXPECT_EQ(got.error().status, 2);
        EXPECT_EQ(got.error().out, "");
        // Rendered with the environment the parse saw, so that both texts are made from the same
        // input.
        const std::string help = render_help(root, "quorvanet", c.path, lookup(c.env));
        // Such a refusal starts with the quoted name of the command that lacks its subcommand, so
        // the opening is enough to tell it from help.
        if (c.help) EXPECT_EQ(got.error().err, help) << testing::PrintToString(c.args);
        else EXPECT_TRUE(got.error().err.starts_with("error: '")) << got.error().err;
    }
}

TEST(CommandLine, HelpAndVersionAskedForGoToStandardOutputWithStatusZero) {
    const Command root = cli_command_root(lookup(kHome));
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // Expected pages come from the same renderer, so these rows check which page is chosen and
    // where it goes. The layout is pinned by the test of ping's help further down.
    const auto help = [&](std::vector<std::string> path) {
        return render_help(root, "quorvanet", path, lookup(kHome));
    };
    // The option and the help command lead to the same page, and help works at each level that has
    // subcommands: "set help hash" shows what "set hash --help" would. A global option in front
    // changes nothing, and keep-closed has a page although the command list leaves it out. The
    // version line starts with quorvanet-cli, not with the name the program was started by.
    const std::vector<Case> cases = {
        {{"--version"}, "quorvanet-cli " + std::string(version_text()) + "\n"},
        {{"-V"}, "quorvanet-cli " + std::string(version_text()) + "\n"},
        {{"--help"}, help({})},
        {{"-h"}, help({})},
        {{"help"}, help({})},
        {{"status", "--help"}, help({"status"})},
        {{"ping", "-h"}, help({"ping"})},
        {{"help", "ping"}, help({"ping"})},
        {{"--json", "ping", "--help"}, help({"ping"})},
        {{"set", "help", "hash"}, help({"set", "hash"})},
        {{"help", "network", "customer", "pool"}, help({"network", "customer", "pool"})},
        {{"network", "customer", "help"}, help({"network", "customer"})},
        {{"keep-closed", "--help"}, help({"keep-closed"})},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"quorvanet"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto got = cli_parse(args, lookup(kHome));
        // Help and version also end the run, so they come back on the error side of the result.
        // The status of 0 is what tells them from a refusal.
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().status, 0);
        EXPECT_EQ(got.error().err, "");
        EXPECT_EQ(got.error().out, c.out) << testing::PrintToString(c.args);
    }
}

// Every command's help opens with its about text and its usage line.
TEST(CommandLine, EachCommandsHelpOpensWithItsAboutAndUsage) {
    const Command root = cli_command_root(lookup(kHome));
    struct Case {
        std::vector<std::string> path;
        std::string usage;
    };
    // In a usage line <NAME> is required, [NAME] may be left out and "..." marks a list. The file
    // of "network set" is in square brackets because --remove takes its place, even though leaving
    // out both is refused.
    const std::vector<Case> cases = {
        {{}, "quorvanet [OPTIONS] <COMMAND>"},
        {{"status"}, "quorvanet status [OPTIONS]"},
        {{"stop"}, "quorvanet stop [OPTIONS]"},
        {{"start"}, "quorvanet start [OPTIONS]"},
        {{"restart"}, "quorvanet restart [OPTIONS]"},
        {{"keep-closed"}, "quorvanet keep-closed [OPTIONS]"},
        {{"peers"}, "quorvanet peers [OPTIONS]"},
        {{"ping"}, "quorvanet ping [OPTIONS] <PEER>"},
        {{"reload"}, "quorvanet reload [OPTIONS]"},
        {{"members"}, "quorvanet members [OPTIONS]"},
        {{"links"}, "quorvanet links [OPTIONS]"},
        {{"route"}, "quorvanet route [OPTIONS] <ADDRESS>"},
        {{"join"}, "quorvanet join [OPTIONS] <TICKET>"},
        {{"leave"}, "quorvanet leave [OPTIONS]"},
        {{"attach"}, "quorvanet attach [OPTIONS] <TICKET>"},
        {{"detach"}, "quorvanet detach [OPTIONS]"},
        {{"exit"}, "quorvanet exit [OPTIONS] [MEMBER]"},
        {{"customers"}, "quorvanet customers [OPTIONS]"},
        {{"report"}, "quorvanet report [OPTIONS]"},
        {{"set"}, "quorvanet set [OPTIONS] <COMMAND>"},
        {{"set", "hash"}, "quorvanet set hash [OPTIONS] <FILE>"},
        {{"network"}, "quorvanet network [OPTIONS] <COMMAND>"},
        {{"network", "create"}, "quorvanet network create [OPTIONS] <NAME>"},
        {{"network", "add"}, "quorvanet network add [OPTIONS] <NETWORK> <NODE>"},
        {{"network", "remove"}, "quorvanet network remove [OPTIONS] <NETWORK> <NODE>"},
        {{"network", "routes"}, "quorvanet network routes [OPTIONS] <NETWORK> <NODE> [ROUTES]..."},
        {{"network", "set"}, "quorvanet network set [OPTIONS] <NETWORK> <NAME> [FILE]"},
        {{"network", "list"}, "quorvanet network list [OPTIONS] <NETWORK>"},
        {{"network", "customer"}, "quorvanet network customer [OPTIONS] <COMMAND>"},
        {{"network", "customer", "add"}, "quorvanet network customer add [OPTIONS] <NETWORK> <ID>"},
        {{"network", "customer", "remove"}, "quorvanet network customer remove [OPTIONS] <NETWORK> <ID>"},
        {{"network", "customer", "pool"}, "quorvanet network customer pool [OPTIONS] <NETWORK> <POOL>"},
        {{"network", "publish"}, "quorvanet network publish [OPTIONS] <NETWORK>"},
        {{"network", "ticket"}, "quorvanet network ticket [OPTIONS] <NETWORK>"},
    };
    for (const Case& c : cases) {
        // Starts at the root, which is where an empty path stays, and goes down one level for each
        // name.
        const Command* cmd = &root;
        for (const std::string& n : c.path) cmd = cmd->find_subcommand(n);
        ASSERT_NE(cmd, nullptr);
        const std::string help = render_help(root, "quorvanet", c.path, lookup(kHome));
        // The about text is read from the tree and the usage is a literal, so rewording a
        // description does not break this test, but changing a command's arguments does.
        EXPECT_TRUE(help.starts_with(cmd->about + "\n\nUsage: " + c.usage + "\n")) << help;
        // The line feed and the two spaces tie the match to an option's own line, so a mention of
        // --help in running text would not count.
        EXPECT_NE(help.find("\n  -h, --help "), std::string::npos) << help;
    }
}

TEST(CommandLine, HelpOfPingInFull) {
    // Pins the layout as well as the words: the command's own options come first, then the global
    // ones, then help; options without a short form are indented to line up with the others; and
    // descriptions share a column set by the longest entry. Changing a default, such as 3 pings or
    // 10 seconds, changes this text too.
    const std::string want =
        "Ask a peer for an answer (QUIC's acknowledgement of a probe), connecting first if needed, and show the path "
        "to it and QUIC's round-trip time on it\n"
        "\n"
        "Usage: quorvanet ping [OPTIONS] <PEER>\n"
        "\n"
        "Arguments:\n"
        "  <PEER>  Peer name, overlay address, or endpoint id (or a unique prefix)\n"
        "\n"
        "Options:\n"
        "  -c, --count <COUNT>      Number of pings [default: 3]\n"
        "      --timeout <TIMEOUT>  Seconds to wait for each answer (the first one may need to connect) [default: 10]\n"
        "      --socket <SOCKET>    The daemon's API socket [env: QUORVANET_SOCKET=] [default: "
        "/run/quorvanet/quorvanetd.sock]\n"
        "      --json               Print the daemon's answer as JSON\n"
        "  -h, --help               Print help\n";
    // The empty environment matters: the page has nothing after "QUORVANET_SOCKET=", and the
    // socket's default is the built-in one.
    auto got = parse({"ping", "--help"});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().out, want);
}

TEST(CommandLine, RootHelpListsCommandsInOrderWithoutTheHiddenOne) {
    // Needs the root's own --help, because the command list stands on that page.
    auto got = parse({"--help"}, kHome);
    ASSERT_FALSE(got.has_value());
    const std::string& out = got.error().out;
    EXPECT_TRUE(out.starts_with(
        "quorvanet command-line interface\n\nUsage: quorvanet [OPTIONS] <COMMAND>\n\nCommands:\n"));
    // The hidden command must not be named anywhere on the page. It can still be run and has its
    // own help, as other tests here show.
    EXPECT_EQ(out.find("keep-closed"), std::string::npos);
    // Each search starts behind the previous match, so a name that is present but in the wrong
    // place is not found. The order of this list is therefore part of what is tested.
    std::size_t at = 0;
    for (const char* name : {"status",  "stop",      "start",  "restart", "peers",   "ping",   "reload",
                             "members", "links",     "route",  "join",    "leave",   "attach", "detach",
                             "exit",    "customers", "report", "set",     "network", "help"}) {
        // The line feed, two spaces and closing space around the name match the start of a list
        // entry; a bare "set" or "help" could be found inside a description.
        const std::size_t found = out.find(fmt::format("\n  {} ", name), at);
        ASSERT_NE(found, std::string::npos) << name;
        // One step past the line feed that was matched is enough to keep the next search from
        // finding the same entry.
        at = found + 1;
    }
    // The page has to end here, so an option added to the root after --version would fail the
    // test. The descriptions start further left than in ping's help, since --socket <SOCKET> is
    // the longest entry on this page.
    EXPECT_TRUE(
        out.ends_with("Options:\n"
                      "      --socket <SOCKET>  The daemon's API socket [env: QUORVANET_SOCKET=] [default: "
                      "/run/quorvanet/quorvanetd.sock]\n"
                      "      --json             Print the daemon's answer as JSON\n"
                      "  -h, --help             Print help\n"
                      "  -V, --version          Print version\n"));
}

TEST(CommandLine, UsageNamesTheProgramAsStarted) {
    // The usage line takes the last component of the first argument, so /opt/bin/qv is shown as qv
    // and a renamed or linked program gives usage the user can type.
    auto got = cli_parse({"/opt/bin/qv", "ping"}, lookup({}));
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().err.find("Usage: qv ping [OPTIONS] <PEER>"), std::string::npos);
    // A name that is not valid UTF-8 cannot be printed as it stands, so the usage falls back to
    // quorvanet-cli.
    auto odd = cli_parse({"/opt/bin/q\xff", "ping"}, lookup({}));
    ASSERT_FALSE(odd.has_value());
    EXPECT_NE(odd.error().err.find("Usage: quorvanet-cli ping [OPTIONS] <PEER>"), std::string::npos);
}

// Turns hand-filled matches into a command, with a needed piece left out each time. The messages
// name the argument's id, such as network, and not the placeholder <NETWORK> that the user sees. A
// renamed id in the command tree that the conversion does not follow would give one of these
// texts.
TEST(CommandLine, ConversionFailuresNameTheArgumentId) {
    const Command root = cli_command_root(lookup({}));
    struct Case {
        // A function fills the matches in place, so each case can nest them as deep as its command
        // requires.
        std::function<void(Matches&)> fill;
        std::string message;
    };
    // The conversion reports the first missing piece in its own order. An empty "add" is told
    // about network; once network is there, the complaint moves on to node. Matches without any
    // subcommand are a failure of their own.
    const std::vector<Case> cases = {
        {[](Matches&) {}, "a subcommand is required but one was not provided"},
        {[](Matches& m) { m.set_subcommand("bogus", {}); }, "the subcommand 'bogus' wasn't recognized"},
        {[](Matches& m) { m.set_subcommand("create", {}); },
         "the following required argument was not provided: name"},
        {[](Matches& m) { m.set_subcommand("add", {}); },
         "the following required argument was not provided: network"},
        {[](Matches& m) {
             // The name without the node: this shows that the check goes on past the first
             // argument.
             Matches add;
             add.add("network", std::string("n"));
             m.set_subcommand("add", std::move(add));
         },
         "the following required argument was not provided: node"},
        {[](Matches& m) {
             // Both names are present, so the complaint reaches the exit flag. A flag missing from
             // the matches is an error and is not read as false, whereas a command line without
             // --exit gives false in the records above.
             Matches r;
             r.add("network", std::string("n"));
             r.add("node", std::string("x"));
             m.set_subcommand("routes", std::move(r));
         },
         "the following required argument was not provided: exit"},
        {[](Matches& m) {
             // The same rule for remove: the flag has to be present even when it is off, so that a
             // file can be told from a removal.
             Matches s;
             s.add("network", std::string("n"));
             s.add("name", std::string("x"));
             m.set_subcommand("set", std::move(s));
         },
         "the following required argument was not provided: remove"},
        {[](Matches& m) {
             // The list command has one name and one flag, so with the name given only customers
             // is left to miss.
             Matches l;
             l.add("network", std::string("n"));
             m.set_subcommand("list", std::move(l));
         },
         "the following required argument was not provided: customers"},
        {[](Matches& m) { m.set_subcommand("customer", {}); },
         "a subcommand is required but one was not provided"},
        {[](Matches& m) {
             // The customer commands are a level of their own with the same checks; an unknown
             // name there gets the same wording as one directly below network.
             Matches c;
             c.set_subcommand("cut", {});
             m.set_subcommand("customer", std::move(c));
         },
         "the subcommand 'cut' wasn't recognized"},
        {[](Matches& m) {
             // The inner matches are filled first and moved outwards, because set_subcommand takes
             // the finished set. The complaint is about id, although router and the other options
             // are missing as well.
             Matches c, add;
             add.add("network", std::string("n"));
             c.set_subcommand("add", std::move(add));
             m.set_subcommand("customer", std::move(c));
         },
         "the following required argument was not provided: id"},
        {[](Matches& m) {
             // A missing pool is an error here and not the same as the word "none", which the
             // command line turns into an empty value.
             Matches c, pool;
             pool.add("network", std::string("n"));
             c.set_subcommand("pool", std::move(pool));
             m.set_subcommand("customer", std::move(c));
         },
         "the following required argument was not provided: pool"},
    };
    for (const Case& c : cases) {
        // The matches are given away by the move below, so each case starts from a new set.
        Matches m;
        c.fill(m);
        auto got = cli_parse_network_command(std::move(m));
        ASSERT_FALSE(got.has_value()) << c.message;
        // This is the bare message, without "error:" and without usage; render_error adds both, as
        // the check after the loop shows.
        EXPECT_EQ(got.error(), c.message);
    }
    // An empty path gives the root's usage. Messages of the conversion thus reach the user in the
    // same shape as the parser's own refusals.
    EXPECT_EQ(
        render_error(root, "quorvanet", {}, "the subcommand 'x' wasn't recognized"),
        "error: the subcommand 'x' wasn't recognized\n\nUsage: quorvanet [OPTIONS] <COMMAND>\n\nFor more "
        "information, try '--help'.\n");
}

}  // namespace
}  // namespace qv::cli
