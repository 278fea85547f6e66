#include "relay/lookup_client.hpp"

#include <asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "base/co_try.hpp"
#include "base/text.hpp"
#include "relay/http_client.hpp"
#include "relay/lookup_store.hpp"
#include "relay/protocol.hpp"

namespace qv::relay {

namespace {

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

asio::awaitable<Result<Answer>> exchange(const RelayTarget& service, std::string request,
                                         std::shared_ptr<TlsClientCredentials> tls,
                                         std::chrono::milliseconds timeout, TcpVia via) {
    HttpExchange x;
    x.via = std::move(via);
    x.tls = service.tls;
    x.host = service.host;
    x.port = service.port;
    x.host_header = service.host_header;
    x.roots = std::move(tls);
    x.request = std::move(request);
    x.max_body = kMaxAnswerBody;
    x.timeout = timeout;
    auto got = co_await http_exchange(std::move(x));
    if (!got) co_return std::unexpected(std::move(got).error().error);
    co_return Answer{got->status, std::move(got->body)};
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
                                       std::chrono::milliseconds timeout, TcpVia via) {
    auto read = address_record_read(record);
    if (!read) co_return std::unexpected(std::move(read).error());
    auto request = request_text("PUT", service, read->id, record);
    QV_CO_TRY(auto a,
              co_await exchange(service, std::move(request), std::move(tls), timeout, std::move(via)));
    if (a.status / 100 != 2)
        co_return fail("the lookup service refused the record ({}): {}", a.status, a.reason());
    co_return Status{};
}

asio::awaitable<Result<std::optional<AddressRecord>>> lookup_fetch(RelayTarget service, crypto::PublicKey id,
                                                                   std::shared_ptr<TlsClientCredentials> tls,
                                                                   std::chrono::milliseconds timeout,
                                                                   TcpVia via) {
    auto request = request_text("GET", service, id, {});
    QV_CO_TRY(auto a,
              co_await exchange(service, std::move(request), std::move(tls), timeout, std::move(via)));
    if (a.status == 404) co_return std::optional<AddressRecord>{};
    if (a.status != 200) co_return fail("the lookup service answered {}: {}", a.status, a.reason());
    auto rec = address_record_accept(a.body, id, system_clock()->wall_ms());
    if (!rec) co_return std::unexpected(std::move(rec).error().context("the lookup service's answer"));
    co_return std::optional<AddressRecord>(std::move(*rec));
}

}  // namespace qv::relay
