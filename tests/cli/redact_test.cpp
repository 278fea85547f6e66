/*
 * Checks the two rewrites that take identifying details out of text: one replaces IP addresses
 * with a label for their kind, the other replaces home folders with a tilde. Both work on free
 * text, so most cases are about where a match may begin and end. The tables pair an input with its
 * exact output, and inputs that must come back unchanged matter as much as those that are
 * rewritten.
 */
#include "cli/redact.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv::cli {
namespace {

TEST(Redact, AddressesInTextBecomeTheirKind) {
    struct Case {
        std::string text;
        std::string redacted;
    };
    const std::vector<Case> cases = {
        {"peer 192.168.1.20 up", "peer <private IPv4> up"},
        {"from 203.0.113.9:443.", "from <public IPv4>:443."},
        {"via [2001:db8::5]:443", "via [<public IPv6>]:443"},
        {"fe80::1%eth0", "<link-local IPv6>%eth0"},
        {"10.0.0.0/8", "<private IPv4>/8"},
        {"100.100.1.1, 100.128.1.1", "<CGNAT IPv4>, <public IPv4>"},
        {"dns 8.8.8.8:53 and 127.0.0.53", "dns 8.8.8.8:53 and 127.0.0.53"},
        {"::ffff:10.1.2.3", "<private IPv4>"},
        {"v1.2.3.4", "v1.2.3.4"},
        {"1.2.3.4x", "1.2.3.4x"},
        {"1.2.3.4:99999", "1.2.3.4:99999"},
        {"fd00::/8", "<private IPv6>/8"},
        {"route to 2001:db8::.", "route to <public IPv6>."},
        {"12:34:56, aa:bb:cc:dd:ee:ff, 2024", "12:34:56, aa:bb:cc:dd:ee:ff, 2024"},
        // The edges of a text and of a sentence; what may stand before an address.
        {"", ""},
        {"no addresses here", "no addresses here"},
        {"172.16.0.1", "<private IPv4>"},
        {"at 172.32.0.1: done", "at <public IPv4>: done"},
        {"a_10.1.1.1 b10.1.1.1 x-10.1.1.1 =10.1.1.1 (10.1.1.1) /10.1.1.1",
         "a_10.1.1.1 b10.1.1.1 x-<private IPv4> =<private IPv4> (<private IPv4>) /<private IPv4>"},
        {"ĳ10.1.1.1 é10.1.1.1 ·10.1.1.1", "ĳ10.1.1.1 é10.1.1.1 ·<private IPv4>"},
        {"version 1.2.3.4, 1.2.3, 010.0.0.1", "version <public IPv4>, 1.2.3, 010.0.0.1"},
        {"169.254.1.1 100.64.0.1 100.127.255.255 192.169.0.1",
         "<link-local IPv4> <CGNAT IPv4> <CGNAT IPv4> <public IPv4>"},
        {"fc00::1 fdff::1 fe80::1 febf::1 fec0::1 ff02::1 ::2",
         "<private IPv6> <private IPv6> <link-local IPv6> <link-local IPv6> <public IPv6> <public IPv6> <public IPv6>"},
        // Kept: unspecified, loopback, the public resolvers; but never through an IPv4-mapped address.
        {"0.0.0.0 127.1.2.3 1.1.1.1 1.0.0.1 8.8.4.4 9.9.9.9 149.112.112.112 :: ::1 2606:4700:4700::1111 "
         "2606:4700:4700::1001 2001:4860:4860::8888 2001:4860:4860::8844 2620:fe::fe 2620:fe::9",
         "0.0.0.0 127.1.2.3 1.1.1.1 1.0.0.1 8.8.4.4 9.9.9.9 149.112.112.112 :: ::1 2606:4700:4700::1111 "
         "2606:4700:4700::1001 2001:4860:4860::8888 2001:4860:4860::8844 2620:fe::fe 2620:fe::9"},
        {"::ffff:127.0.0.1 ::ffff:8.8.8.8", "<public IPv4> <public IPv4>"},
        {"\xff 10.0.0.1\xff", "\xff <private IPv4>\xff"},
    };
    for (const Case& c : cases) EXPECT_EQ(redact_addresses(c.text), c.redacted) << c.text;
}

TEST(Redact, HomeFoldersStandingAsWholePathsBecomeATilde) {
    struct Case {
        std::string text;
        std::vector<std::string> homes;
        std::string redacted;
    };
    const std::vector<std::string> ana = {"/home/ana"};
    // A trailing slash on a home is ignored, a home made only of slashes matches nothing, and a
    // repeated home changes nothing. Unlike with addresses, a hyphen before the path blocks the
    // match. In /home/ana/home/ana the second path follows a letter in the input but a tilde once
    // the first is rewritten, so both are replaced and give ~~.
    const std::vector<Case> cases = {
        {"/home/ana/x dir=/home/ana", ana, "~/x dir=~"},
        {"/home/ana2 /home/ana.old /home/ana_x /srv/home/ana x-/home/ana", ana,
         "/home/ana2 /home/ana.old /home/ana_x /srv/home/ana x-/home/ana"},
        {"/home/ana: at /home/ana", {"/home/ana/"}, "~: at ~"},
        {"/home/ana/x", {"", "/", "//"}, "/home/ana/x"},
        {"/home/ana /home/ana/ana", {"/home/ana", "/home/ana"}, "~ ~/ana"},
        // The character before an occurrence is read in the text as rewritten so far.
        {"'/home/ana'/home/ana /home/ana/home/ana", ana, "'~'~ ~~"},
        {"/home/anaé /home/ana\xff", ana, "/home/anaé ~\xff"},
    };
    for (const Case& c : cases) EXPECT_EQ(redact_homes(c.text, c.homes), c.redacted) << c.text;
}

}  // namespace
}  // namespace qv::cli
