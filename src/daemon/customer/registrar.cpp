/*
 * Asks the registrar for a ticket over HTTPS and sorts whatever happens into four outcomes. A
 * client is made once from the configuration; each ask then signs its own form, posts it and has
 * the answer classified by status and first line. Failures to sign or to connect become `failed`
 * outcomes as well, so the caller has one type to handle. Reasons taken from the answer's body
 * have their control characters escaped before they are handed on.
 */
#include "daemon/customer/registrar.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "control/ticket_request.hpp"
#include "relay/client.hpp"
#include "relay/http_client.hpp"
#include "relay/protocol.hpp"

namespace qv::daemon::customer {

Result<RegistrarClient> registrar_client_make(const config::Config& config, const std::string& registrar) {
    RegistrarClient c;
    std::vector<std::string> files;
    for (const auto& p : config.endpoint.extra_ca_roots) files.push_back(p.native());
    auto roots = relay::TlsClientCredentials::load(files);
    if (!roots) return std::unexpected(std::move(roots).error());
    c.roots = std::move(*roots);

    // Trailing slashes go first, so that a base ending in "/a//" gives the path "/a/ticket" and
    // not "/a///ticket".
    std::string_view base = registrar;
    while (base.ends_with('/')) base.remove_suffix(1);
    auto target = relay::parse_relay_url(fmt::format("{}/ticket", base));
    if (!target) return std::unexpected(std::move(target).error().context("[access] registrar"));
    // The URL parser also accepts URLs without TLS, so the scheme is tested here, before a client
    // exists that could send the signed request in the clear.
    if (!target->tls) return fail("[access] registrar: the registrar is asked over https only");
    // A name with a final dot is the same host. Without it the name can match the key in `hosts`
    // and the name in the certificate, which are written without the dot.
    std::string host = target->host;
    while (host.ends_with('.')) host.pop_back();
    c.host = host;
    c.port = target->port;
    c.host_header = target->host_header;
    c.target = target->target;
    if (const auto it = config.endpoint.hosts.find(host); it != config.endpoint.hosts.end()) {
        for (const auto& ip : it->second) {
            // The overload with an error code does not throw. One bad address fails the whole
            // client and is not passed over.
            asio::error_code ec;
            const auto a = asio::ip::make_address(ip.to_string(), ec);
            if (ec) return fail("[endpoint] hosts: {} for {}: not an address", ip.to_string(), host);
            c.addresses.push_back(a);
        }
    }
    return c;
}

std::string answer_line(ByteView body) {
    std::string_view raw = as_chars(body);
    // A body without a line feed is taken whole, and an empty one gives an empty line. For example
    // "access abc\r\nmore" gives "access abc".
    if (const auto lf = raw.find('\n'); lf != std::string_view::npos) {
        raw = raw.substr(0, lf);
        if (raw.ends_with('\r')) raw.remove_suffix(1);
    }
    return std::string(trim_unicode_space(utf8_lossy(raw)));
}

// A status of 200 alone is not enough: the line must also be "access " and a ticket that parses.
// Statuses not named here, redirects and server errors among them, are `failed`.
AskOutcome classify_answer(int status, ByteView body) {
    using K = AskOutcome::Kind;
    const std::string line = answer_line(body);
    if (status == 200) {
        constexpr std::string_view kPrefix = "access ";
        if (line.starts_with(kPrefix)) {
            // The line's end is trimmed already, so the comparison below catches extra space in
            // front: "access  abc" with two spaces leaves " abc" and falls through to the failure.
            const std::string rest = line.substr(kPrefix.size());
            // The ticket's reader forgives white space around a ticket; the answer's form does not.
            if (rest == trim_unicode_space(rest))
                if (auto t = control::access_ticket_parse(rest)) return {K::ticket, rest, std::move(*t)};
        }
        return {K::failed, fmt::format("an answer that is no ticket: {}", escape_controls(line)),
                std::nullopt};
    }
    // Kept apart from 429 because the renewal waits about a whole interval after a refusal, but
    // just the retry time after `not_now`.
    if (status == 400 || status == 403) return {K::refused, escape_controls(line), std::nullopt};
    if (status == 429) return {K::not_now, escape_controls(line), std::nullopt};
    return {K::failed,
            fmt::format("{} {}: {}", status, relay::http_status_text(status), escape_controls(line)),
            std::nullopt};
}

Result<std::string> ticket_request_form(const crypto::SecretKey& key, const control::NetworkId& network,
                                        const std::string& registrar, std::uint64_t now_secs) {
    auto signed_request =
        control::sign_ticket_request(key, network, registrar, static_cast<std::int64_t>(now_secs));
    // The signed text is appended without percent-encoding, so it has to consist of characters a
    // form value can carry as they are.
    if (!signed_request) return fail("signing the request: {}", signed_request.error().to_string());
    return "request=" + *signed_request;
}

asio::awaitable<AskOutcome> registrar_ask(const RegistrarClient& client, const crypto::SecretKey& key,
                                          const control::NetworkId& network, const std::string& registrar,
                                          std::uint64_t now_secs) {
    using K = AskOutcome::Kind;
    // Signing comes before any connection, so nothing is sent when it fails.
    auto form = ticket_request_form(key, network, registrar, now_secs);
    if (!form) co_return AskOutcome{K::failed, form.error().joined(), std::nullopt};
    relay::HttpExchange x;
    x.tls = true;
    x.host = client.host;
    x.port = client.port;
    x.host_header = client.host_header;
    x.addresses = client.addresses;
    x.roots = client.roots;
    // HTTP/1.0: the answer comes whole with a length or up to the close, never chunked.
    x.request = fmt::format(
        "POST {} HTTP/1.0\r\nHost: {}\r\nUser-Agent: quorvanetd\r\nContent-Type: "
        "application/x-www-form-urlencoded\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        client.target, client.host_header, form->size(), *form);
    x.max_body = client.max_body;
    x.timeout = client.timeout;
    x.what = "the registrar's answer";
    auto got = co_await relay::http_exchange(std::move(x));
    if (!got) {
        // The prefix tells a failure while the body was being read from one before it, such as a
        // failed connection.
        const auto& f = got.error();
        co_return AskOutcome{K::failed,
                             f.in_body ? fmt::format("reading the answer: {}", f.error.joined())
                                       : f.error.joined(),
                             std::nullopt};
    }
    co_return classify_answer(got->status, got->body);
}

}  // namespace qv::daemon::customer
