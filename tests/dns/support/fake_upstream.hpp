#pragma once
// An upstream resolver on loopback for what a real one will not do on demand: answer late or
// never, count the questions. It listens on UDP and TCP at the same port of 127.0.0.1, on a
// thread of its own.

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/socket_addr.hpp"
#include "dns/framing.hpp"
#include "dns/support/messages.hpp"

namespace qv::dns::testing {

class FakeUpstream {
public:
    // The reply to a question; none: never answered.
    using Reply = std::function<std::optional<Bytes>(const Message& question)>;

    explicit FakeUpstream(Reply reply, std::chrono::milliseconds delay = {})
        : reply_(std::move(reply)), delay_(delay), udp_(io_), tcp_(io_) {
        udp_.open(asio::ip::udp::v4());
        udp_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
        tcp_.open(asio::ip::tcp::v4());
        tcp_.set_option(asio::socket_base::reuse_address(true));
        tcp_.bind({asio::ip::make_address_v4("127.0.0.1"), udp_.local_endpoint().port()});
        tcp_.listen();
        port_ = udp_.local_endpoint().port();
        asio::co_spawn(io_, serve_udp(), asio::detached);
        asio::co_spawn(io_, serve_tcp(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~FakeUpstream() {
        io_.stop();
        thread_.join();
    }

    SocketAddr address() const { return {IpAddr::v4({127, 0, 0, 1}), port_, 0}; }
    int questions() const { return questions_.load(); }

private:
    std::optional<Bytes> answer(const Bytes& q) {
        ++questions_;
        auto m = Message::decode(q);
        if (!m) return std::nullopt;
        return reply_(*m);
    }
    asio::awaitable<void> later(std::function<void()> f) {
        asio::steady_timer t(io_, delay_);
        co_await t.async_wait(asio::use_awaitable);
        f();
    }
    asio::awaitable<void> serve_udp() {
        Bytes buf(65535);
        for (;;) {
            asio::ip::udp::endpoint from;
            const std::size_t n =
                co_await udp_.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
            auto a = answer(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)));
            if (!a) continue;
            asio::co_spawn(io_, later([this, a = *a, from] {
                               asio::error_code ec;
                               udp_.send_to(asio::buffer(a), from, 0, ec);
                           }),
                           asio::detached);
        }
    }
    asio::awaitable<void> serve_tcp() {
        for (;;) {
            auto s = std::make_shared<asio::ip::tcp::socket>(co_await tcp_.async_accept(asio::use_awaitable));
            asio::co_spawn(io_, serve_connection(s), asio::detached);
        }
    }
    asio::awaitable<void> serve_connection(std::shared_ptr<asio::ip::tcp::socket> s) {
        for (;;) {
            auto q = co_await dns_tcp_read_message(*s);
            if (!q || !*q) co_return;
            auto a = answer(**q);
            if (!a) continue;
            co_await dns_tcp_write_message(*s, *a);
        }
    }

    Reply reply_;
    std::chrono::milliseconds delay_;
    std::atomic<int> questions_{0};
    std::uint16_t port_ = 0;
    asio::io_context io_;
    asio::ip::udp::socket udp_;
    asio::ip::tcp::acceptor tcp_;
    std::thread thread_;
};

// The fake's usual answers: an A record with TTL 300 for any A question, and for TXT questions
// 12 records of 200 letters, an answer longer than any UDP bound of the front's.
inline std::optional<Bytes> plain_answers(const Message& q) {
    auto key = key_of(q);
    if (!key) return std::nullopt;
    const std::string name = key_name_text(*key);
    std::vector<std::string> records;
    if (key->query_type == LDNS_RR_TYPE_TXT) {
        for (int i = 0; i < 12; ++i)
            records.push_back(fmt::format("{} 300 IN TXT \"{}{}\"", name, i, std::string(200, 'x')));
    } else if (key->query_type == LDNS_RR_TYPE_A) {
        records.push_back(name + " 300 IN A 192.0.2.1");
    }
    Message a = answer(q, records);
    return *a.encode();
}

}  // namespace qv::dns::testing
