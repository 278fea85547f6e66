#pragma once
// A small registrar for tests, shipped with no product: HTTPS on the relay's TLS server stream,
// one request per connection. It checks each request (path /ticket, the form's Content-Type,
// User-Agent "quorvanetd", and a ticket request whose signature verifies under the node key it
// names), records when and from where it came, and answers from a script: a status and body,
// a body of many bytes, or silence.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "control/ticket_request.hpp"
#include "relay/stream.hpp"

namespace qv::daemon::test {

struct RegistrarReply {
    int status = 200;
    std::string body;
    std::vector<std::string> headers;  // extra header lines, without CRLF
    bool silence = false;              // read the request, answer nothing, keep the connection
    std::size_t huge = 0;              // a body of this many bytes after `body`, streamed
    bool no_length = false;            // no Content-Length: the body ends with the connection

    static RegistrarReply of(int status, std::string body) {
        RegistrarReply r;
        r.status = status;
        r.body = std::move(body);
        return r;
    }
    static RegistrarReply silent() {
        RegistrarReply r;
        r.silence = true;
        return r;
    }
    RegistrarReply with_header(std::string line) && {
        headers.push_back(std::move(line));
        return std::move(*this);
    }
    RegistrarReply with_huge(std::size_t n, bool length = true) && {
        huge = n;
        no_length = !length;
        return std::move(*this);
    }
};

struct RegistrarArrival {
    std::chrono::steady_clock::time_point at;
    std::string peer;     // the remote address
    std::string target;   // the request's path
    std::string problem;  // empty when the request checked out
    std::optional<control::TicketRequestBody> request;
};

class TestRegistrar {
public:
    // Listens on `bind` (port 0: any) with the certificate and key files given.
    static std::unique_ptr<TestRegistrar> start(const std::string& cert, const std::string& key,
                                                const std::string& bind = "127.0.0.1");
    ~TestRegistrar();
    std::uint16_t port() const { return port_; }
    // Replies in order; once they run out, 404 "no script".
    void script(std::vector<RegistrarReply> replies);
    std::vector<RegistrarArrival> arrivals() const;

private:
    TestRegistrar() = default;
    void accept_next();
    asio::io_context io_;
    std::optional<asio::ip::tcp::acceptor> acceptor_;
    std::shared_ptr<relay::TlsServerCredentials> cred_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::deque<RegistrarReply> script_;
    std::vector<RegistrarArrival> arrivals_;
    std::vector<std::shared_ptr<relay::Stream>> held_;  // silent connections, kept open
    std::thread thread_;
};

// An answer text for a ticket.
std::string ticket_answer(const std::string& ticket_text);

}  // namespace qv::daemon::test
