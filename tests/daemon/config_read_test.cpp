/*
 * Pins down how TOML text turns into a Config, and the exact words used when it is refused.
 * Refusals are pairs of text and message run through one parameterised test, which parses the
 * text, hands the table to config_read_root and compares the bare message. Accepted texts take the
 * same two steps in read_ok, whose Config is then checked field by field or passed to
 * expect_defaults. A few tests call config_parse_and_check instead, which starts from raw text and
 * returns a chain of messages that includes the place of the failure. The tests share constants
 * only, so their order does not matter.
 */
#include <toml++/toml.h>

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "daemon/config/load.hpp"
#include "daemon/config/read.hpp"

namespace qv::daemon::config {
namespace {

// A node id of 32 bytes as 64 lower-case hexadecimal digits. It has to stay an id the reader
// accepts, because the row that leaves out `name` must fail on that alone. A new value here needs
// a matching kKeyBase32.
constexpr const char* kKey = "5866666666666666666666666666666666666666666666666666666666666666";
// The bytes of kKey in base32 without padding. 0x58 0x66 begins with the bits 01011 00001 10011,
// which are 11, 1 and 19, so L, B and T. 256 bits make 51 groups of five and one bit over, hence
// 52 characters; that last bit is 0 and gives the closing A.
constexpr const char* kKeyBase32 = "LBTGMZTGMZTGMZTGMZTGMZTGMZTGMZTGMZTGMZTGMZTGMZTGMZTA";

// The reader's own message for a text, or "ok".
std::string read_message(const std::string& text) {
    // The text has to be valid TOML already. With toml++ exceptions on, a syntax error throws here
    // and never becomes a message to compare, so broken syntax is tested through
    // config_parse_and_check instead.
    toml::table doc = toml::parse(text);
    auto r = config_read_root(doc);
    // The message alone, with no line, column or source excerpt; those appear only in the chain
    // that config_parse_and_check returns.
    return r ? "ok" : r.error().message;
}

// One refused text and the whole message it must give. Two families of message are easy to mix up:
// a value of the wrong kind is an "invalid type", while a value of the right kind but out of range
// is an "invalid value". So `mtu = "x"` is the first, and `mtu = 70000` is the second because it
// is an integer above the u16 limit of 65535.
struct Broken {
    std::string text;
    // Compared in full, so rewording a message, or adding a key to a section whose rows list the
    // expected keys, means editing these rows as well.
    std::string message;
    // GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
    // failing row would be shown as a dump of the struct's raw bytes instead of its TOML text.
    friend void PrintTo(const Broken& b, std::ostream* os) { *os << b.text; }
};

// Adds nothing to the base class, which supplies GetParam. GoogleTest builds a fresh object for
// each row, so no state passes from one row to the next.
class ReaderRefuses : public testing::TestWithParam<Broken> {};

TEST_P(ReaderRefuses, WithItsMessage) {
    // A text the reader accepts yields "ok", which matches no row's message, so wrongly accepted
    // input fails here too.
    EXPECT_EQ(read_message(GetParam().text), GetParam().message) << GetParam().text;
}

// Shared ending of the messages for an unknown key at the top level. The names stand in the order
// the reader lists them, which is neither alphabetical nor free to change, since messages are
// compared whole.
const std::string kRootKeys =
    "one of `chain`, `announce_interval`, `interface`, `endpoint`, `hint`, `forwarding`, `route`, `set`, `dns`, "
    "`resolver`, `socks`, `uplink`, `lan`, `access`";

// Rows are numbered from 0 in the test names, so inserting one renumbers those after it. Numeric
// limits are tried one step past the end: 65536 for u16, 4294967296 for u32. Where several fields
// are missing, the message names the first: an empty `[[access.router]]` lacks both `name` and
// `id` and reports `name`. A date given for `hosts` complains about a string, not a map, because
// any key is allowed there and the failure moves on to the value under the date's single key.
INSTANTIATE_TEST_SUITE_P(
    Table, ReaderRefuses,
    testing::Values(
        // root
        Broken{"Chain = \"x\"", "unknown field `Chain`, expected " + kRootKeys},
        Broken{"announce-interval = 5", "unknown field `announce-interval`, expected " + kRootKeys},
        Broken{"interface = \"x\"", "invalid type: string \"x\", expected struct Interface"},
        Broken{"[hint]\nname = \"a\"", "invalid type: map, expected a sequence"},
        Broken{"announce_interval = -1", "invalid value: integer `-1`, expected u64"},
        Broken{"announce_interval = 1.5", "invalid type: floating point `1.5`, expected u64"},
        Broken{"announce_interval = 2.0", "invalid type: floating point `2.0`, expected u64"},
        Broken{"chain = 5", "invalid type: integer `5`, expected path string"},
        // A date where a section is expected is a value of the wrong kind, named a map; as an entry
        // of a list of records it reads as a table with one unknown key.
        Broken{"interface = 1979-05-27", "invalid type: map, expected struct Interface"},
        Broken{"endpoint = 1979-05-27", "invalid type: map, expected struct EndpointSection"},
        Broken{"forwarding = 1979-05-27T07:32:00Z", "invalid type: map, expected struct Forwarding"},
        Broken{"dns = 07:32:00", "invalid type: map, expected struct Dns"},
        Broken{"resolver = 1979-05-27", "invalid type: map, expected struct Resolver"},
        Broken{"socks = 1979-05-27", "invalid type: map, expected struct Socks"},
        Broken{"uplink = 1979-05-27", "invalid type: map, expected struct Uplink"},
        Broken{"lan = 1979-05-27", "invalid type: map, expected struct Lan"},
        Broken{"access = 1979-05-27", "invalid type: map, expected struct Access"},
        Broken{"hint = [1979-05-27]",
               "unknown field `$__toml_private_datetime`, expected one of `name`, `relay`, `direct`"},
        Broken{"[access]\nrouter = [1979-05-27]",
               "unknown field `$__toml_private_datetime`, expected one of `name`, `id`, `relay`, `direct`"},
        // Key names are quoted with their control characters escaped.
        Broken{"\"\\u001b[2J\" = 1", "unknown field `\\u{1b}[2J`, expected " + kRootKeys},
        Broken{"[endpoint]\ncongestion = \"\\u001b[31m\"",
               "unknown variant `\\u{1b}[31m`, expected one of `cubic`, `newreno`, `bbr`, `none`"},
        // [interface]
        Broken{"[interface]\nmtu = 70000", "invalid value: integer `70000`, expected u16"},
        Broken{"[interface]\nvrf = -1", "invalid value: integer `-1`, expected u32"},
        Broken{"[interface]\nvrf = 4294967296", "invalid value: integer `4294967296`, expected u32"},
        Broken{"[interface]\nmtus = 1",
               "unknown field `mtus`, expected one of `enabled`, `name`, `mtu`, `vrf`"},
        Broken{"[interface]\nenabled = 1", "invalid type: integer `1`, expected a boolean"},
        Broken{"[interface]\nenabled = \"true\"", "invalid type: string \"true\", expected a boolean"},
        Broken{"[interface]\nname = \"a\\\"b\\n\"\nmtu = \"x\"", "invalid type: string \"x\", expected u16"},
        Broken{"[interface]\nname = [\"q\"]", "invalid type: sequence, expected a string"},
        Broken{"[interface]\nenabled = \"\\u009b2J\\u0085\\u00e9\\u0001\"",
               "invalid type: string \"\\u{9b}2J\\u{85}\u00e9\\u{1}\", expected a boolean"},
        // [endpoint]
        Broken{"[endpoint]\nmdns = 1979-05-27", "invalid type: map, expected a boolean"},
        Broken{"[endpoint]\nport = 65536", "invalid value: integer `65536`, expected u16"},
        Broken{"[endpoint]\nport = \"1\"", "invalid type: string \"1\", expected u16"},
        Broken{"[endpoint]\ncongestion = \"Cubic\"",
               "unknown variant `Cubic`, expected one of `cubic`, `newreno`, `bbr`, `none`"},
        Broken{"[endpoint]\nwire_congestion = \"reno\"",
               "unknown variant `reno`, expected one of `cubic`, `newreno`, `bbr`, `none`"},
        Broken{"[endpoint]\ncongestion = 3", "wanted string or table"},
        Broken{"[endpoint]\nbind = \"127.0.0.1:1\"",
               "invalid type: string \"127.0.0.1:1\", expected a sequence"},
        Broken{"[endpoint]\nbind = [\"127.0.0.1\"]", "invalid socket address syntax"},
        Broken{"[endpoint]\nbind = [5]", "invalid type: integer `5`, expected socket address"},
        Broken{"[endpoint]\nhosts = { \"a.b\" = \"1.2.3.4\" }",
               "invalid type: string \"1.2.3.4\", expected a sequence"},
        Broken{"[endpoint]\nhosts = { \"a\" = [\"10.0.0.1:53\"] }", "invalid IP address syntax"},
        Broken{"[endpoint]\nhosts = { \"a\" = [1] }", "invalid type: integer `1`, expected IP address"},
        Broken{"[endpoint]\nhosts = []", "invalid type: sequence, expected a map"},
        Broken{"[endpoint]\nhosts = 1979-05-27", "invalid type: string \"1979-05-27\", expected a sequence"},
        Broken{"[endpoint]\nhosts = { a.b = [\"1.2.3.4\"] }", "invalid type: map, expected a sequence"},
        Broken{"[endpoint]\nlookup = [\"word\"]", "relative URL without a base: \"word\""},
        Broken{"[endpoint]\nlookup = \"https://x\"",
               "invalid type: string \"https://x\", expected a sequence"},
        Broken{"[endpoint]\nrelays = [\"https://r.example:99999\"]",
               "invalid port number: \"https://r.example:99999\""},
        Broken{"[endpoint]\nrelays = [\"https://\"]", "empty host: \"https://\""},
        Broken{"[endpoint]\nrelays = [5]",
               "invalid type: integer `5`, expected a string representing an URL"},
        Broken{"[endpoint]\nextra_ca_roots = [true]", "invalid type: boolean `true`, expected path string"},
        Broken{"[endpoint]\npacket_threshold = -2", "invalid value: integer `-2`, expected u32"},
        Broken{
            "[endpoint]\nrelay = []",
            "unknown field `relay`, expected one of `relays`, `n0_address_lookup`, `lookup`, `mdns`, `port`, "
            "`bind`, `extra_ca_roots`, `hosts`, `congestion`, `wire_congestion`, `packet_threshold`"},
        Broken{"endpoint = 5", "invalid type: integer `5`, expected struct EndpointSection"},
        // [[hint]]
        Broken{"[[hint]]\nname = \"a\"\ndirect = \"1.2.3.4:5\"",
               "invalid type: string \"1.2.3.4:5\", expected a sequence"},
        Broken{"[[hint]]\ndirect = []", "missing field `name`"},
        Broken{"[[hint]]\nname = \"a\"\nrelay = \"relay.example\"",
               "relative URL without a base: \"relay.example\""},
        Broken{"hint = [[\"a\"]]", "invalid length 1, expected struct Hint with 3 elements"},
        Broken{"hint = [5]", "invalid type: integer `5`, expected struct Hint"},
        // [[set]]
        Broken{"set = [[\"a\"]]", "invalid length 1, expected struct SetConfig with 2 elements"},
        Broken{"set = \"x\"", "invalid type: string \"x\", expected a sequence"},
        Broken{"[[set]]\nname = \"a\"\nx = 1", "unknown field `x`, expected `name` or `prefixes`"},
        Broken{"[[set]]\n", "missing field `name`"},
        Broken{"[[set]]\nname = \"a\"", "missing field `prefixes`"},
        // [[route]]
        Broken{"route = [\"x\"]", "invalid type: string \"x\", expected struct WrittenRoute"},
        Broken{"[route]\nvia = \"a\"", "invalid type: map, expected a sequence"},
        Broken{"[[route]]\nprefix = \"10.0.0.0/8\"", "missing field `via`"},
        Broken{"[[route]]\nprefix = \"10.0.0.0/8\"\nvia = 5",
               "data did not match any variant of untagged enum OneOrMore"},
        Broken{"[[route]]\nvia = [\"a\", 2]", "data did not match any variant of untagged enum OneOrMore"},
        Broken{"[[route]]\nvia = { a = 1 }", "data did not match any variant of untagged enum OneOrMore"},
        Broken{"[[route]]\nVia = \"a\"", "unknown field `Via`, expected one of `prefix`, `to`, `via`"},
        Broken{"[[route]]\nto = [\"a\"]\nvia = \"a\"", "invalid type: sequence, expected a string"},
        Broken{"[[route]]\nprefix = \"10.0.0.0\"\nvia = \"a\"", "invalid IP address syntax"},
        Broken{"[[route]]\nprefix = \"10.0.0.0/33\"\nvia = \"a\"", "invalid IP address syntax"},
        Broken{"[[route]]\nprefix = 10\nvia = \"a\"",
               "invalid type: integer `10`, expected IPv4 or IPv6 network address"},
        Broken{"route = [[\"10.0.0.0/8\", \"x\"]]",
               "invalid length 2, expected struct WrittenRoute with 3 elements"},
        // keys in byte order: an unknown key before `via` is reported, one after it is not
        Broken{"[[route]]\nvia = 1\naaa = 1", "unknown field `aaa`, expected one of `prefix`, `to`, `via`"},
        Broken{"[[route]]\nvia = 1\nzzz = 1", "data did not match any variant of untagged enum OneOrMore"},
        // the first entry's failure is the one reported
        Broken{"[[route]]\nvia = 1\n[[route]]\nbad = 1",
               "data did not match any variant of untagged enum OneOrMore"},
        // [dns]
        Broken{"[dns]\nservers = 5", "data did not match any variant of untagged enum Written"},
        Broken{"[dns]\nservers = [\"one\"]", "data did not match any variant of untagged enum Written"},
        Broken{"[dns]\nservers = \"EXIT\"", "\"EXIT\": [dns] servers are addresses, or \"exit\""},
        Broken{"[dns]\nservers = \"1.1.1.1\"", "\"1.1.1.1\": [dns] servers are addresses, or \"exit\""},
        Broken{"[dns]\nserver = []", "unknown field `server`, expected `servers`"},
        // [forwarding]
        Broken{"[forwarding]\nupstream = \"Uplink\"",
               "\"Uplink\": [forwarding] upstream is \"uplink\", the host's uplink"},
        Broken{"[forwarding]\nupstream = \" uplink\"",
               "\" uplink\": [forwarding] upstream is \"uplink\", the host's uplink"},
        Broken{"[forwarding]\nupstream = \"\"",
               "\"\": [forwarding] upstream is \"uplink\", the host's uplink"},
        Broken{"[forwarding]\nupstream = true", "invalid type: boolean `true`, expected a string"},
        Broken{"[forwarding]\nx = 1", "unknown field `x`, expected `enabled` or `upstream`"},
        // [uplink], [lan], [socks], [resolver]
        Broken{"[uplink]", "missing field `interface`"},
        Broken{"[uplink]\nInterface = \"e\"", "unknown field `Interface`, expected `interface`"},
        Broken{"[uplink]\ninterface = 5", "invalid type: integer `5`, expected a string"},
        Broken{"[lan]", "missing field `interface`"},
        Broken{"[lan]\ninterface = \"x\"", "missing field `address`"},
        Broken{"[lan]\ninterface = \"x\"\naddress = \"10.74.1.1\"", "invalid IP address syntax"},
        Broken{"[lan]\ninterface = \"x\"\naddress = \"fd00::1/64\"", "invalid IP address syntax"},
        Broken{"[lan]\ninterface = \"x\"\naddress = \"10.74.1.1/33\"", "invalid IP address syntax"},
        Broken{"[lan]\ninterface = \"x\"\naddress = 1",
               "invalid type: integer `1`, expected IPv4 network address"},
        Broken{"[socks]\nlisten = \"::1:1080\"\nvia = \"a\"", "invalid socket address syntax"},
        Broken{"[socks]\nlisten = \"127.0.0.1\"\nvia = \"a\"", "invalid socket address syntax"},
        Broken{"[socks]\nvia = \"a\"", "missing field `listen`"},
        Broken{"[socks]\nlisten = \"127.0.0.1:1\"", "missing field `via`"},
        Broken{"[socks]\nlisten = \"127.0.0.1:1\"\nvia = {}", "invalid type: map, expected a string"},
        Broken{"[resolver]\nhere = \"127.0.0.1:53\"\nsets = \"a\"",
               "invalid type: string \"a\", expected a sequence"},
        Broken{"[resolver]\nhere = \"127.0.0.1:53\"\nsets = [1]",
               "invalid type: integer `1`, expected a string"},
        Broken{"[resolver]\nthere = 1", "unknown field `there`, expected `here` or `sets`"},
        // [access] and [[access.router]]
        Broken{"[access]\nserve = \"yes\"", "invalid type: string \"yes\", expected a boolean"},
        Broken{"[access]\nvrf = -1", "invalid value: integer `-1`, expected u32"},
        Broken{"[access]\nnetwork = \"abc\"", "a network id is 64 hexadecimal characters"},
        Broken{"[access]\nnetwork = \"" + std::string(63, 'a') + "g\"",
               "a network id is 64 hexadecimal characters"},
        Broken{"[access]\nnetwork = \"" + std::string(65, 'a') + "\"",
               "a network id is 64 hexadecimal characters"},
        Broken{"[access]\nnetwork = 5", "invalid type: integer `5`, expected a string"},
        Broken{"[access]\nServe = true",
               "unknown field `Serve`, expected one of `serve`, `vrf`, `tables`, `network`, `ipv4`, `pin`, "
               "`registrar`, `router`"},
        Broken{"[access]\nipv4 = \"100.64.0.7\"", "invalid IP address syntax"},
        Broken{"[access.router]\nname = \"a\"", "invalid type: map, expected a sequence"},
        Broken{"[[access.router]]\nname = \"a\"", "missing field `id`"},
        Broken{std::string("[[access.router]]\nid = \"") + kKey + "\"", "missing field `name`"},
        Broken{"[[access.router]]", "missing field `name`"},
        Broken{
            "[[access.router]]\nname = \"a\"\nid = \"58666666666666666666666666666666666666666666666666666666666666AA\"",
            "failed to decode hex string"},
        Broken{"[[access.router]]\nname = \"a\"\nid = \"" + std::string(63, '6') + "\"", "invalid length"},
        Broken{"[[access.router]]\nname = \"a\"\nid = \"" + std::string(kKeyBase32) + "====\"",
               "invalid length"},
        Broken{"[[access.router]]\nname = \"a\"\nid = \"" + std::string(51, 'A') + "1\"",
               "failed to decode base32 string"},
        Broken{
            "[[access.router]]\nname = \"a\"\nid = \"0200000000000000000000000000000000000000000000000000000000000000\"",
            "data is not a valid public key"},
        Broken{"[[access.router]]\nname = \"a\"\nid = 5", "invalid type: integer `5`, expected a string"},
        Broken{"[[access.router]]\nname = \"a\"\nID = 5",
               "unknown field `ID`, expected one of `name`, `id`, `relay`, `direct`"},
        Broken{std::string("[access]\nrouter = [[\"a\", \"") + kKey + "\"]]",
               "invalid length 2, expected struct AccessRouter with 4 elements"}));

// 64 bytes are read as hexadecimal, and only lower-case digits count.
TEST(Reader, UpperCaseFirstDigitIsAHexFailure) {
    // kKey + 1 skips the leading 5, so the id is "A" and the other 63 digits, still 64 characters.
    // The length is what selects hexadecimal: "A" is a good base32 letter, yet the failure must be
    // the hexadecimal one.
    std::string id = std::string("A") + (kKey + 1);
    EXPECT_EQ(read_message("[[access.router]]\nname = \"a\"\nid = \"" + id + "\""),
              "failed to decode hex string");
}

TEST(Reader, NodeIdReadsFromHexAndBase32InEitherCase) {
    // Every element is made a std::string because a braced list in a range-for needs a single
    // element type; a mix of const char* and std::string would not compile.
    for (std::string id : {std::string(kKey), std::string(kKeyBase32), [] {
                               std::string s = kKeyBase32;
                               // Taken by reference, so the copy in s is changed in place and
                               // kKeyBase32 keeps its upper case.
                               for (auto& c : s) c = char(std::tolower(c));
                               return s;
                           }()}) {
        toml::table doc = toml::parse("[[access.router]]\nname = \"a\"\nid = \"" + id + "\"");
        auto r = config_read_root(doc);
        // Leaves the whole test on failure, before r is dereferenced below; spellings later in the
        // list are then not tried.
        ASSERT_TRUE(r) << r.error().message;
        // All three spellings must come back as the same lower-case hexadecimal, which shows they
        // decode to the same bytes.
        EXPECT_EQ(to_hex(r->access->router[0].id), kKey);
        // `relay` and `direct` may be left out when an entry is written with keys. The positional
        // form is stricter: the table has a two-element router refused with "invalid length 2".
        EXPECT_FALSE(r->access->router[0].relay);
        EXPECT_TRUE(r->access->router[0].direct.empty());
    }
}

// Reads a text that is expected to be accepted. It returns a value, so it cannot use the ASSERT
// macros, which need a void function. On failure it records the error and returns a default
// Config, and the caller's own checks carry on against that.
Config read_ok(const std::string& text) {
    toml::table doc = toml::parse(text);
    auto r = config_read_root(doc);
    EXPECT_TRUE(r) << text << "\n" << (r ? "" : r.error().message);
    return r ? *r : Config{};
}

// Checks a Config against the built-in defaults. These numbers are written out a second time on
// purpose of comparison, so a changed default has to be changed here too.
void expect_defaults(const Config& c) {
    EXPECT_FALSE(c.chain);
    EXPECT_EQ(c.announce_interval, 300u);
    EXPECT_TRUE(c.interface.enabled);
    EXPECT_EQ(c.interface.name, "quorvanet0");
    EXPECT_EQ(c.interface.mtu, 1280);
    EXPECT_FALSE(c.interface.vrf);
    const auto& e = c.endpoint;
    // Unset is different from an empty list: `relays = []` gives a value that is present and
    // empty, as ValuesReadAsWritten checks.
    EXPECT_FALSE(e.relays);
    EXPECT_TRUE(e.n0_address_lookup);
    EXPECT_TRUE(e.lookup.empty());
    EXPECT_FALSE(e.mdns);
    EXPECT_EQ(e.port, 0);
    EXPECT_TRUE(e.bind.empty());
    EXPECT_TRUE(e.extra_ca_roots.empty());
    EXPECT_TRUE(e.hosts.empty());
    // The two congestion fields accept the same four names but have different defaults, cubic here
    // and none for wire_congestion.
    EXPECT_EQ(e.congestion, Congestion::cubic);
    EXPECT_EQ(e.wire_congestion, Congestion::none);
    EXPECT_EQ(e.packet_threshold, 100u);
    EXPECT_TRUE(c.hint.empty());
    EXPECT_FALSE(c.forwarding.enabled);
    EXPECT_FALSE(c.forwarding.upstream);
    EXPECT_TRUE(c.route.empty());
    EXPECT_TRUE(c.set.empty());
    // Guards the std::get below, which would throw if the variant held DnsExit. A failure returns
    // from this helper only, skipping its remaining checks while the calling test goes on.
    ASSERT_TRUE(std::holds_alternative<std::vector<IpAddr>>(c.dns.servers));
    EXPECT_EQ(std::get<std::vector<IpAddr>>(c.dns.servers),
              (std::vector<IpAddr>{*IpAddr::parse("9.9.9.9"), *IpAddr::parse("1.1.1.1")}));
    // The sections from here on stay unset when the text leaves them out. An empty header is no
    // substitute for all of them: the table shows `[uplink]` and `[lan]` failing on a missing
    // `interface`.
    EXPECT_FALSE(c.resolver);
    EXPECT_FALSE(c.socks);
    EXPECT_FALSE(c.uplink);
    EXPECT_FALSE(c.lan);
    EXPECT_FALSE(c.access);
}

// Different ways of saying nothing must agree: no text, the default text, bare section headers and
// empty arrays.
TEST(Reader, EmptyTextAndEmptySectionsGiveEveryDefault) {
    expect_defaults(read_ok(""));
    expect_defaults(read_ok(std::string(kDefaultConfigText)));
    // The default text also goes through the full path from raw text, so it has to pass there and
    // come out with the same values.
    auto loaded = config_parse_and_check(kDefaultConfigText);
    ASSERT_TRUE(loaded) << loaded.error().joined();
    expect_defaults(*loaded);
    // Only sections whose fields all have defaults can be written as a bare header like this.
    expect_defaults(read_ok("[interface]\n[endpoint]\n[forwarding]\n[dns]\n"));
    expect_defaults(read_ok("interface = []\nendpoint = []"));  // the positional form, every value left off
}

TEST(Reader, ValuesReadAsWritten) {
    // The raw string begins with a line break, so the TOML starts with a blank line. `chain` and
    // `announce_interval` must stay above the first header, because in TOML a key after
    // `[interface]` belongs to that table.
    Config c = read_ok(R"(
chain = ""
announce_interval = 0
[interface]
mtu = 1000
vrf = 0
[endpoint]
relays = []
hosts = { "relay.home." = ["10.0.0.1", "fd00::1"], "b" = ["1.2.3.4"] }
bind = ["0.0.0.0:1", "[fe80::1%3]:7"]
congestion = "bbr"
packet_threshold = 0
[[hint]]
name = "*"
relay = "https://Relay.Example:443/x/../y"
[[route]]
prefix = "10.1.2.3/8"
via = "r1"
[[route]]
to = "office"
via = ["a", "uplink"]
[[route]]
via = []
[dns]
servers = "exit"
[forwarding]
upstream = "uplink"
[lan]
interface = "eth1"
address = "10.74.1.1/24"
[socks]
listen = "[::1]:1080"
via = "exit"
[resolver]
here = "127.0.0.1:53"
[access]
network = "ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB"
ipv4 = "100.64.0.7/10"
registrar = "no url"
)");
    // An unset optional never equals a plain value, so this shows that an empty string is kept as
    // a present, empty path and is not treated as left out.
    EXPECT_EQ(c.chain, std::filesystem::path(""));
    EXPECT_EQ(c.announce_interval, 0u);
    EXPECT_EQ(c.interface.mtu, 1000);
    // Zero is a value of its own here, distinct from the unset vrf of the defaults.
    EXPECT_EQ(c.interface.vrf, 0u);
    ASSERT_TRUE(c.endpoint.relays);
    EXPECT_TRUE(c.endpoint.relays->empty());
    ASSERT_EQ(c.endpoint.hosts.size(), 2u);
    EXPECT_EQ(c.endpoint.hosts.begin()->first, "b");  // sorted by name
    // The trailing dot of the name is kept in the key, so a lookup without it would not find the
    // entry.
    EXPECT_EQ(c.endpoint.hosts.at("relay.home.").size(), 2u);
    // Stops the test before bind[1] is read if an address was dropped.
    ASSERT_EQ(c.endpoint.bind.size(), 2u);
    // The number after the percent sign in "[fe80::1%3]:7" becomes the scope, and the next check
    // has it written back out in the same place.
    EXPECT_EQ(c.endpoint.bind[1].scope, 3u);
    EXPECT_EQ(c.endpoint.bind[1].to_string(), "[fe80::1%3]:7");
    EXPECT_EQ(c.endpoint.congestion, Congestion::bbr);
    EXPECT_EQ(c.endpoint.packet_threshold, 0u);
    ASSERT_EQ(c.hint.size(), 1u);
    // The URL comes back normalised: the host in lower case, port 443 dropped as the https
    // default, and "/x/../y" folded to "/y".
    EXPECT_EQ((*c.hint[0].relay)->href(), "https://relay.example/y");
    ASSERT_EQ(c.route.size(), 3u);
    EXPECT_EQ(c.route[0].prefix->to_string(), "10.1.2.3/8");  // host bits kept
    // `via` may be one string or a list. A single string becomes a list of one, so code using the
    // route sees a vector either way.
    EXPECT_EQ(c.route[0].via, std::vector<std::string>{"r1"});
    // The outer parentheses are needed: braces do not shield a comma from the preprocessor, which
    // would otherwise split the list into extra macro arguments.
    EXPECT_EQ(c.route[1].via, (std::vector<std::string>{"a", "uplink"}));
    // An empty list is accepted, whereas leaving `via` out altogether is refused as a missing
    // field.
    EXPECT_TRUE(c.route[2].via.empty());
    // The word "exit" selects the other alternative of the variant, in place of a list of
    // addresses. The match is exact, as the table has "EXIT" refused.
    EXPECT_TRUE(std::holds_alternative<DnsExit>(c.dns.servers));
    EXPECT_EQ(c.forwarding.upstream, Upstream::uplink);
    // Naming an upstream does not switch forwarding on; `enabled` keeps its default.
    EXPECT_FALSE(c.forwarding.enabled);
    EXPECT_EQ(c.lan->address.to_string(), "10.74.1.1/24");
    EXPECT_EQ(c.socks->listen.to_string(), "[::1]:1080");
    EXPECT_TRUE(c.resolver->sets.empty());
    // Upper-case digits are accepted for a network id, unlike a node id in hexadecimal. The first
    // pair, "AB", gives the byte 0xab.
    EXPECT_EQ(c.access->network->at(0), 0xab);
    EXPECT_EQ(c.access->ipv4->to_string(), "100.64.0.7/10");
    // Kept as plain text and not parsed as a URL, unlike a hint's `relay`, which is refused when
    // it has no base.
    EXPECT_EQ(c.access->registrar, "no url");
}

TEST(Reader, PositionalEntries) {
    // Positional elements fill the fields in order, and those past the last field are dropped, so
    // "ignored" has no effect on a set of two fields. A hint has three and may leave off `direct`
    // at the end, but not `relay` as well: the table has `[["a"]]` refused with "invalid length
    // 1".
    Config c = read_ok("set = [[\"a\", \"/p\", \"ignored\"]]\nhint = [[\"a\", \"https://r.example\"]]");
    ASSERT_EQ(c.set.size(), 1u);
    EXPECT_EQ(c.set[0].name, "a");
    EXPECT_EQ(c.set[0].prefixes, "/p");
    ASSERT_EQ(c.hint.size(), 1u);
    EXPECT_TRUE(c.hint[0].direct.empty());
}

TEST(Reader, FailureCarriesThePlaceOfTheValue) {
    auto r = config_parse_and_check("[interface]\nmtu = 70000\n");
    ASSERT_FALSE(r);
    // Two entries, the outer context first and then the cause, which holds the place, the source
    // excerpt and the reader's message in one string.
    EXPECT_EQ(r.error().chain().size(), 2u);
    EXPECT_EQ(r.error().chain()[0], "parsing the configuration");
    // Columns count from 1: "mtu = " takes six, so the value starts at 7, and the five carets span
    // the five digits of 70000. The last line is the same message the table expects from
    // read_message for this input.
    EXPECT_EQ(r.error().chain()[1],
              "TOML parse error at line 2, column 7\n"
              "  |\n"
              "2 | mtu = 70000\n"
              "  |       ^^^^^\n"
              "invalid value: integer `70000`, expected u16");
}

TEST(Reader, SyntaxErrorsAreParseFailuresWithAPlace) {
    auto r = config_parse_and_check("a = \n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain()[0], "parsing the configuration");
    // Only the start is compared, which leaves the column and the parser's own wording open. The
    // full text is streamed because EXPECT_TRUE by itself would print just true or false.
    EXPECT_TRUE(r.error().chain()[1].starts_with("TOML parse error at line 1")) << r.error().chain()[1];
    // TOML forbids defining a key twice in one table, so the text is refused as a whole and
    // neither the first nor the last value wins.
    auto dup = config_parse_and_check("[interface]\nmtu = 1\nmtu = 2\n");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().chain()[0], "parsing the configuration");
}

}  // namespace
}  // namespace qv::daemon::config
