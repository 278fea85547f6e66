// Loads a router's configuration text (sections, 200 [[route]] entries, 50 [[set]] entries)
// again and again with every check, and a URL list, and prints the rates.

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/url.hpp"
#include "build_info.hpp"
#include "daemon/config/load.hpp"

int main() {
    qv::bench::print_build_info();
    using namespace qv::daemon::config;
    // The top-level key comes before the first section header, because a key after a header would
    // belong to that section. The text is built once, outside the timed loop.
    std::string text =
        "announce_interval = 60\n[interface]\nvrf = 10\nname = \"qv0\"\n[forwarding]\nenabled = true\n"
        "[endpoint]\nrelays = [\"https://relay1.example\", \"https://relay2.example:8443/\"]\n"
        "hosts = { \"relay1.example\" = [\"192.0.2.1\", \"2001:db8::1\"] }\n"
        "[access]\nserve = true\nvrf = 20\ntables = 1000\n";
    for (int i = 0; i < 50; ++i)
        text += fmt::format("[[set]]\nname = \"set{}\"\nprefixes = \"/etc/quorvanet/set{}.txt\"\n", i, i);
    for (int i = 0; i < 200; ++i)
        text += fmt::format("[[route]]\nto = \"10.{}.{}.0/24\"\nvia = [\"r1\", \"r2\", \"uplink\"]\n",
                            i / 256, i % 256);

    const int rounds = 200;
    auto start = std::chrono::steady_clock::now();
    std::size_t routes = 0;
    for (int i = 0; i < rounds; ++i) {
        auto c = config_parse_and_check(text);
        // Any failed load ends the benchmark with the joined error text, so a rate is printed only
        // when each round succeeded.
        if (!c) {
            std::fprintf(stderr, "%s\n", c.error().joined().c_str());
            return 1;
        }
        // Summed over the rounds and divided by them when printed, which gives the entries of one
        // load and keeps each result in use.
        routes += c->router_routes.size();
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("config_parse_and_check: %zu bytes, %zu router routes: %.1f loads/s, %.2f MB/s\n",
                text.size(), routes / rounds, rounds / secs, rounds * double(text.size()) / secs / 1e6);

    // Chosen for work beyond plain copying: dot segments with a query and a fragment, an IPv6
    // literal with the scheme's default port, a hexadecimal IPv4 host and a non-ASCII host name.
    const char* urls[] = {"https://relay.example.com:8443/path/../x?q=1#f", "http://[2001:db8::1]:80/",
                          "http://0x7f.1/", "https://bücher.example/"};
    const int n = 200000;
    start = std::chrono::steady_clock::now();
    std::size_t total = 0;
    // i % 4 gives each URL 50000 turns, so the rate is an average over the four forms.
    for (int i = 0; i < n; ++i) total += qv::Url::parse(urls[i % 4])->href().size();
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("Url::parse: %.0f URLs/s (%zu bytes of href)\n", n / secs, total);
}
