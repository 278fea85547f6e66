#include "relay/lookup_client.hpp"

#include <sys/socket.h>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "base/co_try.hpp"
#include "base/text.hpp"
#include "relay/lookup_store.hpp"
#include "relay/protocol.hpp"

namespace qv::relay {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// A record, or a short reason.
constexpr std::size_t kMaxAnswerBody = kMaxRecordSize;

struct Answer {
    int status = 0;
    Bytes body;
    std::string reason() const {
        auto text = as_chars(body);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
        return escape_controls(text.substr(0, 300));
    }
};

// What the deadline cuts: the resolver while it runs, then the connection's descriptor. Read
// only on the exchange's executor, and only while the exchange is under way.
struct Cut {
    bool done = false;
    bool fired = false;
    asio::ip::tcp::resolver* resolver = nullptr;
    asio::ip::tcp::socket* connecting = nullptr;  // the connect reopens its socket per address
    int fd = -1;                                  // the connection's, once made
};

asio::awaitable<Result<Answer>> exchange(const RelayTarget& service, std::string request,
                                         std::shared_ptr<TlsClientCredentials> tls,
                                         std::chrono::milliseconds timeout) {
    auto ex = co_await asio::this_coro::executor;
    auto cut = std::make_shared<Cut>();
    asio::steady_timer timer(ex, timeout);
    timer.async_wait([cut](const asio::error_code& ec) {
        if (ec || cut->done) return;
        cut->fired = true;
        if (cut->resolver) cut->resolver->cancel();
        asio::error_code ignored;
        if (cut->connecting) cut->connecting->close(ignored);
        if (cut->fd >= 0) ::shutdown(cut->fd, SHUT_RDWR);
    });
    std::unique_ptr<Stream> stream;
    asio::ip::tcp::socket sock(ex);
    // Destroyed first: the deadline no longer touches what goes after it.
    struct Done {
        std::shared_ptr<Cut> cut;
        asio::steady_timer& timer;
        ~Done() {
            cut->done = true;
            timer.cancel();
        }
    } done{cut, timer};
    auto late = [&](Error e) {
        if (cut->fired) e = Error(fmt::format("no answer in {} ms", timeout.count()));
        return std::unexpected(std::move(e));
    };

    asio::ip::tcp::resolver resolver(ex);
    cut->resolver = &resolver;
    const std::string port = std::to_string(service.port);
    auto [rec, results] = co_await resolver.async_resolve(service.host, port, kTuple);
    cut->resolver = nullptr;
    if (rec) co_return late(Error(fmt::format("resolving {}: {}", service.host, rec.message())));
    if (cut->fired) co_return late(Error());
    cut->connecting = &sock;
    auto [cec, ep] = co_await asio::async_connect(sock, results, kTuple);
    cut->connecting = nullptr;
    if (cec || cut->fired)
        co_return late(Error(fmt::format("connecting to {}: {}", service.host_header, cec.message())));
    cut->fd = sock.native_handle();
    if (service.tls) {
        if (!tls) {
            QV_CO_TRY(auto cred, TlsClientCredentials::load(std::nullopt));
            tls = cred;
        }
        std::string host = service.host;
        auto s = co_await tls_client_stream(std::move(sock), std::move(tls), std::move(host));
        if (!s) co_return late(std::move(s).error());
        stream = std::move(*s);
    } else {
        stream = plain_stream(std::move(sock));
    }
    if (auto w = co_await stream->write(as_bytes(request)); !w) co_return late(std::move(w).error());

    std::string got;
    std::array<std::uint8_t, 4096> buf;
    std::optional<std::size_t> head_len;
    while (!(head_len = http_head_length(got))) {
        if (got.size() > kMaxHttpHead) co_return fail("the service's answer head is over 8 KiB");
        auto n = co_await stream->read_some(buf);
        if (!n) co_return late(std::move(n).error());
        if (*n == 0) co_return late(Error("the service closed the connection before it answered"));
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    QV_CO_TRY(auto head, parse_response_head(std::string_view(got).substr(0, *head_len)));
    Answer a;
    a.status = head.status;
    a.body.assign(got.begin() + static_cast<std::ptrdiff_t>(*head_len), got.end());
    const std::size_t want = head.content_length.value_or(kMaxAnswerBody + 1);
    if (head.content_length && want > kMaxAnswerBody)
        co_return fail("the service's answer is {} bytes, over the {} a record may have", want,
                       kMaxAnswerBody);
    // Without a length the body ends with the connection, and must fit the same bound.
    while (a.body.size() < want) {
        auto n = co_await stream->read_some(buf);
        if (!n) co_return late(std::move(n).error());
        if (*n == 0) break;
        append(a.body, ByteView(buf.data(), *n));
        if (a.body.size() > kMaxAnswerBody)
            co_return fail("the service's answer is over the {} bytes a record may have", kMaxAnswerBody);
    }
    if (head.content_length && a.body.size() != want) co_return fail("the service's answer is cut short");
    co_return a;
}

std::string request_text(std::string_view method, const RelayTarget& service, const crypto::PublicKey& id,
                         ByteView body) {
    std::string path = service.target.substr(0, service.target.find('?'));
    std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n", method,
                                  lookup_target(path, id), service.host_header);
    if (method == "PUT")
        out += fmt::format("Content-Type: application/octet-stream\r\nContent-Length: {}\r\n", body.size());
    out += "\r\n";
    out.append(as_chars(body));
    return out;
}

}  // namespace

asio::awaitable<Status> lookup_publish(RelayTarget service, Bytes record,
                                       std::shared_ptr<TlsClientCredentials> tls,
                                       std::chrono::milliseconds timeout) {
    auto read = address_record_read(record);
    if (!read) co_return std::unexpected(std::move(read).error());
    auto request = request_text("PUT", service, read->id, record);
    QV_CO_TRY(auto a, co_await exchange(service, std::move(request), std::move(tls), timeout));
    if (a.status / 100 != 2)
        co_return fail("the lookup service refused the record ({}): {}", a.status, a.reason());
    co_return Status{};
}

asio::awaitable<Result<std::optional<AddressRecord>>> lookup_fetch(RelayTarget service, crypto::PublicKey id,
                                                                   std::shared_ptr<TlsClientCredentials> tls,
                                                                   std::chrono::milliseconds timeout) {
    auto request = request_text("GET", service, id, {});
    QV_CO_TRY(auto a, co_await exchange(service, std::move(request), std::move(tls), timeout));
    if (a.status == 404) co_return std::optional<AddressRecord>{};
    if (a.status != 200) co_return fail("the lookup service answered {}: {}", a.status, a.reason());
    auto rec = address_record_accept(a.body, id, system_clock()->wall_ms());
    if (!rec) co_return std::unexpected(std::move(rec).error().context("the lookup service's answer"));
    co_return std::optional<AddressRecord>(std::move(*rec));
}

}  // namespace qv::relay
