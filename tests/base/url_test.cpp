/*
 * Runs the URL parser over a table of texts and compares either the normalised href or the reason
 * for refusal, then checks the accessors for the single parts.
 */
#include "base/url.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

// One string holds both outcomes. They cannot be confused, since an href starts with its scheme
// and never with "!".
struct Case {
    const char* text;
    const char* result;  // the href, or "!" followed by the reason
};

class UrlParse : public testing::TestWithParam<Case> {};

TEST_P(UrlParse, AsTheStandardSays) {
    auto u = Url::parse(GetParam().text);
    std::string got = u ? u->href() : "!" + u.error();
    EXPECT_EQ(got, GetParam().result) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlParse,
    testing::Values(
        Case{"https://relay.example", "https://relay.example/"},
        Case{"HTTPS://Relay.EXAMPLE:443/a/./b/../c?q=1 2#f g", "https://relay.example/a/c?q=1%202#f%20g"},
        Case{"http://example.com:8080", "http://example.com:8080/"},
        Case{"http://example.com:", "http://example.com/"},
        Case{"http:example.com/x", "http://example.com/x"},
        Case{"http://u:p@h.example/", "http://u:p@h.example/"},
        Case{"http://[::1]:7842/", "http://[::1]:7842/"},
        Case{"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
        Case{"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
        Case{"http://0x7f.1/", "http://127.0.0.1/"}, Case{"http://192.168.0.257/", "!invalid IPv4 address"},
        Case{"http://1.2.3.08/", "!invalid IPv4 address"},
        Case{"http://bücher.example/", "http://xn--bcher-kva.example/"},
        Case{"http://xn--a.example/", "!invalid international domain name"},
        Case{"http://a b/", "!invalid domain character"}, Case{"http://a%20b/", "!invalid domain character"},
        Case{"http://[::1/", "!invalid IPv6 address"}, Case{"http://[1::2::3]/", "!invalid IPv6 address"},
        Case{"https://relay.example:99999", "!invalid port number"},
        Case{"https://relay.example:80a", "!invalid port number"}, Case{"https://", "!empty host"},
        Case{"https://:443/", "!empty host"}, Case{"relay.example", "!relative URL without a base"},
        Case{"/path", "!relative URL without a base"}, Case{"", "!relative URL without a base"},
        Case{"1http://x", "!relative URL without a base"},
        Case{"  https://x.example/\t ", "https://x.example/"},
        Case{"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
        Case{"foo://Host.Example/p", "foo://Host.Example/p"}, Case{"foo://host", "foo://host"},
        Case{"foo:/a/../b", "foo:/b"}, Case{"file:///etc/x", "file:///etc/x"},
        Case{"ftp://f.example:21/", "ftp://f.example/"}));

TEST(Url, Parts) {
    auto u = Url::parse("https://r.example:8443/x");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme(), "https");
    EXPECT_EQ(u->host(), "r.example");
    EXPECT_EQ(u->port(), 8443);
    auto d = Url::parse("https://r.example/x");
    // Without a port in the text `port` is empty, and `port_or_default` takes 443 from the scheme.
    EXPECT_FALSE(d->port());
    EXPECT_EQ(d->port_or_default(), 443);
    // A mailto URL has only an opaque path after the scheme, so it parses but has no host.
    EXPECT_FALSE(Url::parse("mailto:x")->has_host());
}

}  // namespace
}  // namespace qv
