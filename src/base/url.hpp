#pragma once
// Absolute URLs read by the WHATWG URL Standard's basic parser (no base URL), as far as the
// configuration needs them: scheme, user info, host (domain, IPv4, IPv6 or opaque), port, path,
// query and fragment, percent-encoded and serialised as the Standard says. A failure gives the
// reason as a short text ("relative URL without a base", "empty host", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
// "invalid international domain name").
//
// Domain names: ASCII is lower-cased; a label with other characters is Punycode-encoded after
// lower-casing its ASCII letters (the full UTS 46 mapping table is not applied), and "xn--"
// labels must decode.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qv {

class Url {
public:
    static std::expected<Url, std::string> parse(std::string_view text);

    // The serialised URL (the Standard's href).
    const std::string& href() const { return href_; }
    const std::string& scheme() const { return scheme_; }
    bool has_host() const { return host_.has_value(); }
    // The serialised host ("example.com", "10.0.0.1", "[::1]"); empty without one.
    std::string_view host() const { return host_ ? std::string_view(*host_) : std::string_view(); }
    // The port when the URL names one other than its scheme's default.
    std::optional<std::uint16_t> port() const { return port_; }
    // The port, or the scheme's default when it has one.
    std::optional<std::uint16_t> port_or_default() const;
    bool is_special() const;

    friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

private:
    std::string href_;
    std::string scheme_;
    std::optional<std::string> host_;
    std::optional<std::uint16_t> port_;
};

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80, "wss" 443, "ftp" 21).
std::optional<std::uint16_t> url_default_port(std::string_view scheme);

}  // namespace qv

template <>
struct fmt::formatter<qv::Url> : fmt::formatter<std::string_view> {
    auto format(const qv::Url& u, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(u.href(), ctx);
    }
};
