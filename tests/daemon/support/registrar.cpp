/*
 * Runs a scripted ticket server over TLS on a thread of its own, for tests of the side that asks
 * for tickets. Each accepted connection gets a coroutine that reads one HTTP request, checks it,
 * records an arrival and plays the next scripted reply. A failed check does not change the reply:
 * it is only noted in the arrival, for the test to assert on. The mutex guards script_ and
 * arrivals_, which the test's thread shares; held_ is touched only by work run on io_, so it needs
 * no lock.
 */
#include "daemon/support/registrar.hpp"

#include <array>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "control/chain_text.hpp"
#include "control/record.hpp"
#include "relay/protocol.hpp"

namespace qv::daemon::test {
namespace {

// Folds ASCII letters only and leaves other bytes as they are, so the result does not depend on
// the locale.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The value of the first header with this name, compared without case and trimmed. A missing
// header and an empty one both give an empty string. The request line passes through the same loop
// and is skipped when it has no colon.
std::string header_value(std::string_view head, std::string_view name) {
    std::size_t pos = 0;
    while (pos < head.size()) {
        const auto end = head.find("\r\n", pos);
        const auto line =
            head.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos && lower(line.substr(0, colon)) == lower(name))
            return std::string(trim_unicode_space(line.substr(colon + 1)));
        if (end == std::string_view::npos) break;
        pos = end + 2;
    }
    return {};
}

// Returns an empty string when the request is good, otherwise the first problem found. `out` is
// set only after the signature has been verified, so an arrival with a problem carries no request.
std::string check_request(std::string_view head, const relay::HttpRequestHead& h, std::string_view body,
                          std::optional<control::TicketRequestBody>& out) {
    if (h.method != "POST") return "not a POST";
    if (h.target != "/ticket") return fmt::format("path {}", h.target);
    if (header_value(head, "Content-Type") != "application/x-www-form-urlencoded") return "Content-Type";
    if (header_value(head, "User-Agent") != "quorvanetd") return "User-Agent";
    if (!body.starts_with("request=")) return "no request=";
    // 8 is the length of "request=". The decoded bytes are the signature followed by the signed
    // body, so they must be longer than the signature alone.
    auto bytes = control::base32_decode_relaxed(body.substr(8));
    if (!bytes || bytes->size() <= control::signature_size) return "request: not base32";
    control::Decoder d(ByteView(*bytes).subspan(control::signature_size));
    auto req = control::read_ticket_request_body(d);
    if (!req) return "request: malformed";
    // The key comes from the request's own node field, so the body has to be decoded before its
    // signature can be checked.
    if (!control::verify_record(req->node, control::ticket_request_context, *bytes))
        return "request: bad signature";
    out = std::move(*req);
    return {};
}

}  // namespace

std::string ticket_answer(const std::string& ticket_text) { return "access " + ticket_text + "\r\n"; }

std::unique_ptr<TestRegistrar> TestRegistrar::start(const std::string& cert, const std::string& key,
                                                    const std::string& bind) {
    std::unique_ptr<TestRegistrar> r(new TestRegistrar());
    auto cred = relay::TlsServerCredentials::load(cert, key);
    if (!cred) return nullptr;
    r->cred_ = *cred;
    // Port 0 lets the system pick a free port, which is read back into port_ before the thread
    // starts.
    r->acceptor_.emplace(r->io_, asio::ip::tcp::endpoint(asio::ip::make_address(bind), 0));
    r->port_ = r->acceptor_->local_endpoint().port();
    // The first accept must be pending before the thread calls run(), which would return at once
    // with no work.
    r->accept_next();
    r->thread_ = std::thread([p = r.get()] { p->io_.run(); });
    return r;
}

TestRegistrar::~TestRegistrar() {
    // The closing is posted so that it runs on the io thread, where the acceptor and held_ are
    // used. If start() gave up on the credentials, no thread runs io_, so this handler is never
    // called and the unset acceptor_ is not touched.
    asio::post(io_, [this] {
        asio::error_code ec;
        acceptor_->close(ec);
        for (auto& s : held_) s->close();
        io_.stop();
    });
    if (thread_.joinable()) thread_.join();
}

void TestRegistrar::script(std::vector<RegistrarReply> replies) {
    // Replaces whatever is left of an earlier script; arrivals already recorded stay.
    std::lock_guard lock(mutex_);
    script_.assign(replies.begin(), replies.end());
}

std::vector<RegistrarArrival> TestRegistrar::arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
}

void TestRegistrar::accept_next() {
    acceptor_->async_accept([this](asio::error_code ec, asio::ip::tcp::socket sock) {
        if (ec) return;
        // The next accept is armed before this connection is served, so a slow or silent one does
        // not hold up others. Closing the acceptor ends the chain through the error return above.
        accept_next();
        asio::co_spawn(
            io_,
            [this, sock = std::move(sock)]() mutable -> asio::awaitable<void> {
                RegistrarArrival arrival;
                arrival.at = std::chrono::steady_clock::now();
                asio::error_code pe;
                arrival.peer = sock.remote_endpoint(pe).address().to_string();
                sock.set_option(asio::ip::tcp::no_delay(true), pe);
                auto tls = co_await relay::tls_server_stream(std::move(sock), cred_);
                if (!tls) co_return;
                std::shared_ptr<relay::Stream> s = std::move(*tls);
                std::string got;
                std::array<std::uint8_t, 4096> buf;
                std::optional<std::size_t> head_len;
                while (!(head_len = relay::http_head_length(got))) {
                    auto n = co_await s->read_some(buf);
                    // A connection that ends or fails before its head is complete, or whose head
                    // grows past the limit, is dropped without an arrival and without using up a
                    // scripted reply.
                    if (!n || *n == 0 || got.size() > 16384) co_return;
                    got.append(reinterpret_cast<const char*>(buf.data()), *n);
                }
                std::string head = got.substr(0, *head_len);
                // The device asks in HTTP/1.0; the request reader here takes 1.1 only.
                if (const auto v = head.find(" HTTP/1.0\r\n"); v != std::string::npos) head[v + 8] = '1';
                auto h = relay::parse_request_head(head);
                if (!h) co_return;
                // The first reads may already have brought part of the body. A request without
                // Content-Length counts as having none.
                while (got.size() < *head_len + h->content_length.value_or(0)) {
                    auto n = co_await s->read_some(buf);
                    if (!n || *n == 0) co_return;
                    got.append(reinterpret_cast<const char*>(buf.data()), *n);
                }
                arrival.target = h->target;
                arrival.problem =
                    check_request(head, *h, std::string_view(got).substr(*head_len), arrival.request);
                // Sent when the script has run out.
                RegistrarReply reply = RegistrarReply::of(404, "no script\n");
                {
                    std::lock_guard lock(mutex_);
                    // Recorded before the reply is written, so a test that has its answer already
                    // finds the arrival.
                    arrivals_.push_back(arrival);
                    if (!script_.empty()) {
                        reply = script_.front();
                        script_.pop_front();
                    }
                }
                if (reply.silence) {
                    // Keeping the stream in held_ leaves the connection open, so the client waits
                    // for an answer instead of seeing a close.
                    held_.push_back(s);
                    co_return;
                }
                std::string out =
                    fmt::format("HTTP/1.1 {} {}\r\n", reply.status, relay::http_status_text(reply.status));
                for (const auto& line : reply.headers) out += line + "\r\n";
                // The length counts the filler sent below as well. With no_length the client can
                // tell the end only by the close.
                if (!reply.no_length)
                    out += fmt::format("Content-Length: {}\r\n", reply.body.size() + reply.huge);
                out += "Connection: close\r\n\r\n" + reply.body;
                if (!co_await s->write(as_bytes(out))) co_return;
                const std::string chunk(64 * 1024, 'x');
                // Sends the filler in pieces of at most 64 KiB: a `huge` of 100000 goes out as
                // 65536 and then 34464 bytes. A client that hangs up midway ends the loop through
                // the failed write.
                for (std::size_t sent = 0; sent < reply.huge; sent += chunk.size()) {
                    const std::size_t n = std::min(chunk.size(), reply.huge - sent);
                    if (!co_await s->write(as_bytes(std::string_view(chunk).substr(0, n)))) co_return;
                }
                s->close();
            },
            asio::detached);
    });
}

}  // namespace qv::daemon::test
