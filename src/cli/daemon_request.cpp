#include "cli/daemon_request.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace qv::cli {

namespace {

std::string_view tag(RequestKind kind) {
    switch (kind) {
    case RequestKind::status: return "status";
    case RequestKind::peers: return "peers";
    case RequestKind::ping: return "ping";
    case RequestKind::reload: return "reload";
    case RequestKind::join: return "join";
    case RequestKind::publish: return "publish";
    case RequestKind::chain: return "chain";
    case RequestKind::members: return "members";
    case RequestKind::links: return "links";
    case RequestKind::route: return "route";
    case RequestKind::leave: return "leave";
    case RequestKind::customers: return "customers";
    case RequestKind::restarting: return "restarting";
    }
    return "";
}

// A JSON string as the request line carries it: quotation mark and backslash escaped, the
// controls as \b \t \n \f \r or \u00XX, every other byte as it is.
void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20)
                out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
            else out += c;
        }
    }
    out += '"';
}

std::string opening(RequestKind kind) { return fmt::format("{{\"request\":\"{}\"", tag(kind)); }

RequestLine with_text(RequestKind kind, std::string_view key, std::string_view value) {
    std::string line = opening(kind);
    line += fmt::format(",\"{}\":", key);
    append_json_string(line, value);
    line += "}\n";
    return RequestLine{kind, 0, std::move(line)};
}

}  // namespace

RequestLine request_line(RequestKind kind) { return RequestLine{kind, 0, opening(kind) + "}\n"}; }

RequestLine ping_request(std::string_view peer, std::uint64_t timeout_ms) {
    std::string line = opening(RequestKind::ping) + ",\"peer\":";
    append_json_string(line, peer);
    line += fmt::format(",\"timeout_ms\":{}}}\n", timeout_ms);
    return RequestLine{RequestKind::ping, timeout_ms, std::move(line)};
}

RequestLine join_request(std::string_view ticket) { return with_text(RequestKind::join, "ticket", ticket); }

RequestLine route_request(const IpAddr& address) {
    return with_text(RequestKind::route, "address", address.to_string());
}

RequestLine publish_request(std::string_view chain) {
    return with_text(RequestKind::publish, "chain", chain);
}

Limit request_limit(const RequestLine& request) {
    switch (request.kind) {
    case RequestKind::join: return Limit{40, 0};
    case RequestKind::ping:
        return Limit{request.timeout_ms / 1000 + 2,
                     static_cast<std::uint32_t>(request.timeout_ms % 1000 * 1000000)};
    default: return Limit{10, 0};
    }
}

Error daemon_failure(const std::filesystem::path& socket, Limit limit, const IoFailure& failure) {
    if (failure.kind == IoKind::timed_out)
        return Error(
            fmt::format("quorvanetd at {} did not answer within {} s: it runs, and has not finished; "
                        "`quorvanet status` shows where it stands",
                        path_text(socket), limit.seconds));
    return Error(fmt::format("cannot reach quorvanetd at {}: {} (is it running?)", path_text(socket),
                             escape_controls(failure.text)));
}

Result<std::string> daemon_request(const std::filesystem::path& socket, const RequestLine& request) {
    const Limit limit = request_limit(request);
    auto reply = exchange_line(socket, request.line, limit);
    if (!reply) return std::unexpected(daemon_failure(socket, limit, reply.error()));
    return std::move(*reply);
}

Error cli_parse_daemon_node_id(Error error) { return std::move(error).context("the local daemon's node ID"); }

}  // namespace qv::cli
