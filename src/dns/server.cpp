#include "dns/server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "dns/framing.hpp"
#include "dns/socket.hpp"

namespace qv::dns {
namespace {

constexpr std::string_view kTarget = "quorvanetd::resolver";
constexpr auto kPause = std::chrono::milliseconds(100);
constexpr auto kIdle = std::chrono::seconds(10);
constexpr std::size_t kReceiveBuffer = 65535;

// One of a bounded number of places, taken without waiting and given back when dropped.
class Permit {
public:
    static std::optional<Permit> take(std::shared_ptr<Limits> limits, std::atomic<int> Limits::*which,
                                      int max) {
        std::atomic<int>& n = (*limits).*which;
        int seen = n.load();
        do {
            if (seen >= max) return std::nullopt;
        } while (!n.compare_exchange_weak(seen, seen + 1));
        return Permit(std::move(limits), which);
    }
    Permit(Permit&& o) noexcept : limits_(std::move(o.limits_)), which_(o.which_) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
        if (limits_) ((*limits_).*which_).fetch_sub(1);
    }

private:
    Permit(std::shared_ptr<Limits> l, std::atomic<int> Limits::*w) : limits_(std::move(l)), which_(w) {}
    std::shared_ptr<Limits> limits_;
    std::atomic<int> Limits::*which_;
};

asio::awaitable<void> pause() {
    asio::steady_timer t(co_await asio::this_coro::executor, kPause);
    co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<std::optional<Bytes>> answer_of(const Served& served, Bytes question, bool over_udp,
                                                Upstreams* upstreams = nullptr) {
    if (served.view)
        co_return co_await view_service_answer(served.view, std::move(question), over_udp, upstreams);
    co_return co_await dns_answer_question(served.front, std::move(question), over_udp, upstreams);
}

// The view service answers only its askers; the front any sender on its device.
template <class Endpoint>
bool may_ask(const Served& served, const Endpoint& from, std::string_view refused) {
    if (!served.view) return true;
    const SocketAddr at = socket_addr_of(from);
    if (served.view->may_ask(at.ip)) return true;
    log::debug(kTarget, refused, {log::field("from", at)});
    return false;
}

// The loop alone receives on the socket; a send straight on the descriptor is the kernel's to
// order, and a failed one is a lost answer.
void send_answer(int fd, const Bytes& answer, const sockaddr* to, socklen_t to_size) {
    (void)::sendto(fd, answer.data(), answer.size(), MSG_DONTWAIT, to, to_size);
}

asio::awaitable<void> dns_udp_question_task(Served served, Bytes question, asio::ip::udp::endpoint from,
                                            Permit permit, std::shared_ptr<asio::ip::udp::socket> socket,
                                            std::shared_ptr<Upstreams> upstreams) {
    auto answer = co_await answer_of(served, std::move(question), true, upstreams.get());
    if (answer)
        send_answer(socket->native_handle(), *answer, from.data(), static_cast<socklen_t>(from.size()));
    (void)permit;
}

// Datagrams taken from a socket a batch at a time (recvmmsg): one buffer and one source address
// per place. A datagram longer than its place is cut short, and says so.
class Received {
public:
    Received(std::size_t places, std::size_t size)
        : buffers_(places, Bytes(size)), from_(places), iov_(places), msgs_(places) {
        for (std::size_t i = 0; i < places; ++i) {
            iov_[i] = {buffers_[i].data(), size};
            msgs_[i].msg_hdr.msg_iov = &iov_[i];
            msgs_[i].msg_hdr.msg_iovlen = 1;
        }
    }
    std::size_t places() const { return msgs_.size(); }
    // How many were taken, or -1 with errno.
    int receive(int fd) {
        for (std::size_t i = 0; i < msgs_.size(); ++i) {
            msgs_[i].msg_hdr.msg_name = &from_[i];
            msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
            msgs_[i].msg_hdr.msg_flags = 0;
        }
        return ::recvmmsg(fd, msgs_.data(), static_cast<unsigned>(msgs_.size()), MSG_DONTWAIT, nullptr);
    }
    ByteView bytes(std::size_t i) const { return ByteView(buffers_[i].data(), msgs_[i].msg_len); }
    bool cut(std::size_t i) const { return (msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
    asio::ip::udp::endpoint from(std::size_t i) const {
        asio::ip::udp::endpoint e;
        const std::size_t n = std::min<std::size_t>(msgs_[i].msg_hdr.msg_namelen, e.capacity());
        std::memcpy(e.data(), &from_[i], n);
        e.resize(n);
        return e;
    }

private:
    std::vector<Bytes> buffers_;
    std::vector<sockaddr_storage> from_;
    std::vector<iovec> iov_;
    std::vector<mmsghdr> msgs_;
};

// The answers of one batch, sent together (sendmmsg); one the kernel refuses is a lost answer.
class Replies {
public:
    void add(Bytes answer, const asio::ip::udp::endpoint& to) {
        answers_.push_back(std::move(answer));
        to_.push_back(to);
    }
    void send(int fd) {
        const std::size_t n = answers_.size();
        iov_.resize(n);
        msgs_.assign(n, mmsghdr{});
        for (std::size_t i = 0; i < n; ++i) {
            iov_[i] = {answers_[i].data(), answers_[i].size()};
            msgs_[i].msg_hdr.msg_name = to_[i].data();
            msgs_[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to_[i].size());
            msgs_[i].msg_hdr.msg_iov = &iov_[i];
            msgs_[i].msg_hdr.msg_iovlen = 1;
        }
        for (std::size_t sent = 0; sent < n;) {
            const int r = ::sendmmsg(fd, msgs_.data() + sent, static_cast<unsigned>(n - sent), MSG_DONTWAIT);
            if (r > 0) sent += static_cast<std::size_t>(r);
            else if (errno != EINTR) ++sent;  // the first of the rest could not go: passed over
        }
        answers_.clear();
        to_.clear();
    }

private:
    std::vector<Bytes> answers_;
    std::vector<asio::ip::udp::endpoint> to_;
    std::vector<iovec> iov_;
    std::vector<mmsghdr> msgs_;
};

// A front's question longer than this is answered FORMERR from its id; the view service passes
// on questions of any size.
constexpr std::size_t kFrontQuestionMax = 4096;

// The loop waits for the socket to be readable and then takes what is queued without waiting, a
// batch at a time: a question answered from the cache is answered there and then, on the loop,
// with no task, timer or copy of its own, and the batch's answers go out together; any other
// question gets a task. The loop's questions run on one strand and share its sockets to the
// upstreams.
asio::awaitable<void> dns_server_udp_loop(Served served, std::shared_ptr<asio::ip::udp::socket> socket,
                                          std::shared_ptr<Limits> limits,
                                          std::shared_ptr<UpstreamCounts> counts) {
    constexpr int kBatches = 2;
    const asio::any_io_executor questions_ex = asio::make_strand(co_await asio::this_coro::executor);
    async::TaskSet questions(questions_ex);
    auto upstreams = std::make_shared<Upstreams>(questions_ex, std::move(counts));
    Received received = served.front ? Received(32, kFrontQuestionMax) : Received(4, kReceiveBuffer);
    Replies replies;
    const int fd = socket->native_handle();
    for (;;) {
        auto [ec] = co_await socket->async_wait(asio::socket_base::wait_read,
                                                asio::experimental::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return;
        for (int b = 0; !ec && b < kBatches; ++b) {
            const int n = received.receive(fd);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                if (errno == EINTR) continue;
                ec = asio::error_code(errno, asio::system_category());
                break;
            }
            for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
                const ByteView question = received.bytes(i);
                const auto from = received.from(i);
                if (!may_ask(served, from, "a question to the view service from a node that may not ask"))
                    continue;
                if (received.cut(i)) {
                    // Never a response's: those get nothing.
                    if (question.size() >= 3 && (question[2] & 0x80) == 0)
                        replies.add(formerr_of(question), from);
                    continue;
                }
                if (served.front) {
                    if (auto hit = front_answer_cached(*served.front, question, true)) {
                        replies.add(std::move(*hit), from);
                        continue;
                    }
                }
                auto permit = Permit::take(limits, &Limits::questions, kInFlightMax);
                if (!permit) continue;
                questions.spawn(dns_udp_question_task(served, Bytes(question.begin(), question.end()), from,
                                                      std::move(*permit), socket, upstreams),
                                "a DNS question");
            }
            replies.send(fd);
            if (static_cast<std::size_t>(n) < received.places()) break;
        }
        if (ec) {
            log::warn(kTarget, fmt::format("the DNS server's UDP socket: {}", stream_error(ec)));
            co_await pause();
        }
    }
}

// A connection's questions read as they come (several may arrive in one read) and answered in
// order: cache answers are gathered and written together, before any question that must wait.
// One idle timer per connection closes it when no byte came, or none of its answers could be
// written, for 10 s.
asio::awaitable<void> dns_tcp_connection_task(Served served, asio::ip::tcp::socket socket, Permit connection,
                                              std::shared_ptr<Limits> limits) {
    constexpr std::size_t kChunk = 16384;
    // Answers gathered past this are written before the next question is read from the buffer.
    constexpr std::size_t kOutMax = 65536;
    (void)connection;
    auto stream = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
    asio::steady_timer idle(co_await asio::this_coro::executor);
    Bytes in;  // holds at most one partial message after the whole ones are taken
    Bytes out;
    // Reading and writing alike: an asker that stops reading its answers is closed too.
    auto arm = [&] {
        idle.expires_after(kIdle);
        idle.async_wait([stream](asio::error_code ec) {
            if (!ec) stream->close(ec);
        });
    };
    auto flush = [&]() -> asio::awaitable<bool> {
        if (out.empty()) co_return true;
        arm();
        auto [ec, n] = co_await asio::async_write(*stream, asio::buffer(out),
                                                  asio::experimental::as_tuple(asio::use_awaitable));
        idle.cancel();
        out.clear();
        co_return !ec;
    };
    auto frame = [&](const Bytes& answer) {
        if (answer.size() > kTcpMessageMax) return false;
        out.push_back(static_cast<std::uint8_t>(answer.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(answer.size()));
        out.insert(out.end(), answer.begin(), answer.end());
        return true;
    };
    for (;;) {
        const std::size_t had = in.size();
        in.resize(had + kChunk);
        arm();
        auto [ec, n] = co_await stream->async_read_some(asio::buffer(in.data() + had, kChunk),
                                                        asio::experimental::as_tuple(asio::use_awaitable));
        idle.cancel();
        in.resize(had + n);
        if (ec) co_return;
        std::size_t at = 0;
        while (in.size() - at >= 2) {
            const std::size_t len = static_cast<std::size_t>(in[at] << 8 | in[at + 1]);
            if (in.size() - at - 2 < len) break;
            const ByteView message(in.data() + at + 2, len);
            at += 2 + len;
            std::optional<Bytes> answer;
            if (served.front) answer = front_answer_cached(*served.front, message, false);
            if (!answer) {
                auto permit = Permit::take(limits, &Limits::questions, kInFlightMax);
                if (!permit) co_return;
                if (!co_await flush()) co_return;
                answer = co_await answer_of(served, Bytes(message.begin(), message.end()), false);
            }
            if (!answer || !frame(*answer)) co_return;
            if (out.size() >= kOutMax && !co_await flush()) co_return;
        }
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
        if (!co_await flush()) co_return;
    }
}

asio::awaitable<void> dns_server_tcp_loop(Served served, std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                          std::shared_ptr<Limits> limits) {
    auto connections_ex = asio::make_strand(co_await asio::this_coro::executor);
    async::TaskSet connections(connections_ex);
    for (;;) {
        auto [ec, stream] =
            co_await acceptor->async_accept(connections_ex,
                                            asio::experimental::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            log::warn(kTarget, fmt::format("the DNS server's TCP socket: {}", stream_error(ec)));
            co_await pause();
            continue;
        }
        asio::error_code peer_ec;
        const auto peer = stream.remote_endpoint(peer_ec);
        if (peer_ec ||
            !may_ask(served, peer, "a connection to the view service from a member that may not ask"))
            continue;  // the stream closes as it goes out of scope
        auto permit = Permit::take(limits, &Limits::connections, kConnectionsMax);
        if (!permit) continue;
        connections.spawn(dns_tcp_connection_task(served, std::move(stream), std::move(*permit), limits),
                          "a DNS connection");
    }
}

template <class Socket>
Status adopt(Socket& socket, const IpAddr& ip, const std::string& device, int type) {
    QV_TRY(const int fd, dns_server_socket(ip.is_v6(), device, type));
    asio::error_code ec;
    socket.assign(ip.is_v6() ? Socket::protocol_type::v6() : Socket::protocol_type::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return std::unexpected(stream_error(ec));
    }
    return {};
}

}  // namespace

Tasks::Tasks(std::size_t threads) : thread_count_(threads) {}

Tasks::~Tasks() {
    for (auto& l : loops_) l->stop();
    // The loops end once their cancellation runs, and the questions and connections with them;
    // waited for (briefly) so that no task's frame outlives the context it runs on.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    auto busy = [&] {
        for (auto& l : loops_)
            if (l->size() > 0) return true;
        return limits_->questions.load() > 0 || limits_->connections.load() > 0;
    };
    while (!threads_.empty() && busy() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    io_.stop();
    for (auto& t : threads_) t.join();
    loops_.clear();
    io_.shutdown();
}

void Tasks::start(asio::awaitable<void> loop, std::string name) {
    auto set = std::make_unique<async::TaskSet>(asio::make_strand(io_));
    set->spawn(std::move(loop), std::move(name));
    loops_.push_back(std::move(set));
    if (threads_.empty()) {
        for (std::size_t i = 0; i < thread_count_; ++i)
            threads_.emplace_back([this] {
                auto work = asio::make_work_guard(io_);
                io_.run();
            });
    }
}

Result<std::unique_ptr<Tasks>> dns_server_bind(Kind kind, std::shared_ptr<Front> front, std::uint16_t port,
                                               const BindRequest& request) {
    (void)kind;
    return dns_server_bind(Served{std::move(front), nullptr}, port, request);
}

Result<std::unique_ptr<Tasks>> dns_server_bind(std::shared_ptr<ViewService> service, std::uint16_t port,
                                               const BindRequest& request) {
    return dns_server_bind(Served{nullptr, std::move(service)}, port, request);
}

Result<std::unique_ptr<Tasks>> dns_server_bind(Served served, std::uint16_t port,
                                               const BindRequest& request) {
    auto tasks = std::make_unique<Tasks>();
    struct Bound {
        std::vector<std::shared_ptr<asio::ip::udp::socket>> udp;
        std::shared_ptr<asio::ip::tcp::acceptor> tcp;
    };
    // One UDP socket per thread of the server, sharing the address (SO_REUSEPORT): the kernel
    // spreads the askers over them and each loop answers its own without waiting for the others.
    const std::size_t sockets = std::max<std::size_t>(1, tasks->threads());
    std::vector<Bound> bound;
    for (const IpAddr& ip : request.addresses) {
        const SocketAddr at{ip, port, 0};
        Bound b{{}, std::make_shared<asio::ip::tcp::acceptor>(tasks->executor())};
        for (std::size_t i = 0; i < sockets; ++i) {
            auto socket = std::make_shared<asio::ip::udp::socket>(tasks->executor());
            auto udp = [&]() -> Status {
                QV_TRY_VOID(adopt(*socket, ip, request.device, SOCK_DGRAM));
                asio::error_code ec;
                if (sockets > 1)
                    socket->set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true),
                                       ec);
                if (!ec) socket->bind(asio_endpoint<asio::ip::udp::endpoint>(at), ec);
                if (ec) return std::unexpected(stream_error(ec));
                return {};
            }();
            if (!udp)
                return std::unexpected(
                    std::move(udp).error().context(fmt::format("the DNS server's UDP socket at {}", at)));
            b.udp.push_back(std::move(socket));
        }
        auto tcp = [&]() -> Status {
            QV_TRY_VOID(adopt(*b.tcp, ip, request.device, SOCK_STREAM));
            asio::error_code ec;
            b.tcp->set_option(asio::socket_base::reuse_address(true), ec);
            if (!ec) b.tcp->bind(asio_endpoint<asio::ip::tcp::endpoint>(at), ec);
            if (!ec) b.tcp->listen(128, ec);
            if (ec) return std::unexpected(stream_error(ec));
            return {};
        }();
        if (!tcp)
            return std::unexpected(
                std::move(tcp).error().context(fmt::format("the DNS server's TCP socket at {}", at)));
        bound.push_back(std::move(b));
    }
    for (auto& b : bound) {
        for (auto& socket : b.udp)
            tasks->start(dns_server_udp_loop(served, socket, tasks->limits(), tasks->upstream_counts()),
                         "the DNS server's UDP loop");
        tasks->start(dns_server_tcp_loop(served, b.tcp, tasks->limits()), "the DNS server's TCP loop");
    }
    return tasks;
}

}  // namespace qv::dns
