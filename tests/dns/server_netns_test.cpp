// The server's transport on a veth between two namespaces of the test's own: the server bound
// to its end in `srv` (with an upstream on srv's loopback), the askers in `cli`. The bound on
// TCP connections, a burst of questions and their size bound, questions pipelined on one connection, a bind
// that finds its port taken, and the view service, which answers only its askers.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/log.hpp"
#include "base/support/netns_run.hpp"
#include "dns/start.hpp"
#include "dns/support/fake_upstream.hpp"
#include "dns/support/messages.hpp"

namespace qv::dns {
namespace {

using namespace std::chrono_literals;
using base::testing::NetnsInside;
using base::testing::run_command;

class DnsServerNetns : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test makes network namespaces";
        const std::string tag = std::to_string(::getpid());
        srv = "qvdns-s" + tag;
        cli = "qvdns-c" + tag;
        for (const std::string& cmd : {
                 "ip netns add " + srv,
                 "ip netns add " + cli,
                 fmt::format("ip link add s0 netns {} type veth peer name c0 netns {}", srv, cli),
                 fmt::format("ip -n {} addr add 10.77.0.1/24 dev s0", srv),
                 fmt::format("ip -n {} addr add fd77::1/64 dev s0 nodad", srv),
                 fmt::format("ip -n {} link set s0 up", srv),
                 fmt::format("ip -n {} link set lo up", srv),
                 fmt::format("ip -n {} addr add 10.77.0.2/24 dev c0", cli),
                 fmt::format("ip -n {} addr add fd77::2/64 dev c0 nodad", cli),
                 fmt::format("ip -n {} link set c0 up", cli),
             }) {
            auto failed = run_command(cmd);
            ASSERT_FALSE(failed) << *failed;
        }
        NetnsInside in(srv);
        ASSERT_TRUE(in.ok);
        upstream = std::make_unique<testing::FakeUpstream>([this](const Message& q) -> std::optional<Bytes> {
            if (silent.load()) return std::nullopt;
            // An answer that is cached and still large: many make a deaf asker's answers pile up.
            if (auto key = key_of(q); key && key_name_text(*key) == "w.test.")
                return *testing::answer(q, std::vector<std::string>(4, "w.test. 300 IN TXT \"" +
                                                                           std::string(200, 'w') + "\""))
                            .encode();
            return testing::plain_answers(q);
        });
    }
    void TearDown() override {
        server.reset();
        upstream.reset();
        for (const auto* n : {&srv, &cli})
            if (!n->empty()) run_command("ip netns del " + *n);
    }

    Result<FrontServer> start() {
        NetnsInside in(srv);
        FrontStart s;
        s.settings.here = upstream->address();
        s.bind = {"s0", {*IpAddr::parse("fd77::1"), *IpAddr::parse("10.77.0.1")}};
        s.device = "s0";
        return dns_front_start(std::move(s));
    }

    // A socket of the asker's namespace, connected to the server's IPv4 address port 53.
    int client(int type, std::uint16_t port = 53) {
        NetnsInside in(cli);
        const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(0x0a4d0001);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    std::string srv, cli;
    std::atomic<bool> silent{false};
    std::unique_ptr<testing::FakeUpstream> upstream;
    std::optional<FrontServer> server;
};

Bytes question(const std::string& name, std::uint16_t id) {
    return *testing::query(name, LDNS_RR_TYPE_A, id).encode();
}

// One UDP question and its answer, within 3 s.
std::optional<Message> ask_udp(int fd, const Bytes& q) {
    if (::send(fd, q.data(), q.size(), 0) < 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) != 1) return std::nullopt;
    Bytes buf(65535);
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    auto m = Message::decode(buf);
    if (!m) return std::nullopt;
    return std::move(*m);
}

// Whether the server closed the connection within `wait`.
bool closed_by_server(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

TEST_F(DnsServerNetns, HoldsAtMost256ConnectionsAndKeepsAnsweringUdp) {
    auto s = start();
    ASSERT_TRUE(s) << s.error().joined();
    server = std::move(*s);
    std::vector<int> fds;
    for (int i = 0; i < 300; ++i) {
        const int fd = client(SOCK_STREAM);
        ASSERT_GE(fd, 0) << i;
        fds.push_back(fd);
    }
    // Well within the 10 s a silent connection may idle: the excess was closed at accept.
    std::this_thread::sleep_for(500ms);
    int closed = 0;
    for (int fd : fds) closed += closed_by_server(fd, 0ms) ? 1 : 0;
    EXPECT_EQ(closed, 300 - kConnectionsMax);
    const int udp = client(SOCK_DGRAM);
    ASSERT_GE(udp, 0);
    auto a = ask_udp(udp, question("www.example.test.", 7));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->id(), 7);
    EXPECT_EQ(ldns_pkt_ancount(a->get()), 1);
    ::close(udp);
    // A place freed is taken again.
    // Taken out of the list, which is closed at the end: its number may be the server's by then.
    ::close(fds.front());
    fds.erase(fds.begin());
    std::this_thread::sleep_for(100ms);
    const int again = client(SOCK_STREAM);
    EXPECT_FALSE(closed_by_server(again, 300ms));
    ::close(again);
    for (int fd : fds) ::close(fd);
}

// The answers that arrive on `fd` within `wait`, by id.
std::map<std::uint16_t, std::uint8_t> answers_within(int fd, std::chrono::milliseconds wait) {
    std::map<std::uint16_t, std::uint8_t> out;
    const auto until = std::chrono::steady_clock::now() + wait;
    Bytes buf(65535);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return out;
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) return out;
        if (auto m = Message::decode(ByteView(buf.data(), static_cast<std::size_t>(n))))
            out[m->id()] = m->rcode();
    }
}

// Questions arriving together are taken and answered a batch at a time: every one gets its
// own answer. A question longer than the front takes gets FORMERR with its id (it would decode:
// bytes after a message are accepted); a response that long gets nothing.
TEST_F(DnsServerNetns, AnswersEveryQuestionOfABurstAndBoundsTheirSize) {
    auto s = start();
    ASSERT_TRUE(s) << s.error().joined();
    server = std::move(*s);
    const int udp = client(SOCK_DGRAM);
    ASSERT_GE(udp, 0);
    ASSERT_TRUE(ask_udp(udp, question("www.example.test.", 1)));  // cached from here on
    for (std::uint16_t id = 100; id < 300; ++id) {
        const Bytes q = question(id % 2 ? "www.example.test." : "other.example.test.", id);
        ASSERT_EQ(::send(udp, q.data(), q.size(), 0), static_cast<ssize_t>(q.size()));
    }
    auto got = answers_within(udp, 2s);
    EXPECT_EQ(got.size(), 200u);
    for (const auto& [id, rcode] : got) EXPECT_EQ(rcode, kNoError) << id;

    Bytes long_question = question("www.example.test.", 400);
    long_question.resize(5000, 0);
    Bytes long_response = long_question;
    long_response[1] = 0x91;  // id 401
    long_response[2] |= 0x80;
    for (const Bytes* q : {&long_question, &long_response})
        ASSERT_EQ(::send(udp, q->data(), q->size(), 0), static_cast<ssize_t>(q->size()));
    EXPECT_EQ(answers_within(udp, 1s), (std::map<std::uint16_t, std::uint8_t>{{400, kFormErr}}));
    ::close(udp);
}

TEST_F(DnsServerNetns, Holds256QuestionsAndDropsTheNext) {
    silent = true;
    auto s = start();
    ASSERT_TRUE(s) << s.error().joined();
    server = std::move(*s);
    const int fd = client(SOCK_DGRAM);
    ASSERT_GE(fd, 0);
    // Distinct names, so that none shares another's resolution.
    auto send_question = [&](int i) {
        const Bytes q = question(fmt::format("n{}.example.test.", i), static_cast<std::uint16_t>(i));
        return ::send(fd, q.data(), q.size(), 0) > 0;
    };
    for (int i = 1; i <= kInFlightMax; ++i) ASSERT_TRUE(send_question(i));
    const auto& limits = *server->_tasks->limits();
    for (int round = 0; round < 500 && upstream->questions() < kInFlightMax; ++round)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(limits.questions.load(), kInFlightMax);
    ASSERT_TRUE(send_question(kInFlightMax + 1));
    std::this_thread::sleep_for(300ms);
    // Dropped: never asked upstream.
    EXPECT_EQ(upstream->questions(), kInFlightMax);
    silent = false;
    // The held questions fail after the upstream's 4 s (SERVFAIL); the last was dropped.
    const auto first = answers_within(fd, 6s);
    EXPECT_EQ(first.size(), static_cast<std::size_t>(kInFlightMax));
    EXPECT_FALSE(first.contains(kInFlightMax + 1));
    for (const auto& [id, rcode] : first) EXPECT_EQ(rcode, kServFail) << id;
    // With the places free again, a question is answered.
    auto a = ask_udp(fd, question("again.example.test.", 999));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->rcode(), kNoError);
    ::close(fd);
}

// The id of the next framed answer on `fd`; none when the connection ends first.
std::optional<std::uint16_t> tcp_answer_id(int fd) {
    std::uint8_t len[2];
    if (::recv(fd, len, 2, MSG_WAITALL) != 2) return std::nullopt;
    Bytes body(static_cast<std::size_t>(len[0] << 8 | len[1]));
    if (::recv(fd, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size()))
        return std::nullopt;
    auto m = Message::decode(body);
    if (!m) return std::nullopt;
    return m->id();
}

Bytes framed(const Bytes& q) {
    Bytes out{static_cast<std::uint8_t>(q.size() >> 8), static_cast<std::uint8_t>(q.size())};
    out.insert(out.end(), q.begin(), q.end());
    return out;
}

std::optional<std::uint16_t> ask_tcp(int fd, const Bytes& q) {
    const Bytes f = framed(q);
    if (::send(fd, f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size())) return std::nullopt;
    return tcp_answer_id(fd);
}

// Cached and uncached questions mixed on one connection, the last split across two writes: the
// answers keep the questions' order.
TEST_F(DnsServerNetns, AnswersPipelinedTcpQuestionsInOrder) {
    auto s = start();
    ASSERT_TRUE(s) << s.error().joined();
    server = std::move(*s);
    const int fd = client(SOCK_STREAM);
    ASSERT_GE(fd, 0);
    {
        const Bytes f = framed(question("n12.example.test.", 1));
        ASSERT_EQ(::send(fd, f.data(), f.size(), 0), static_cast<ssize_t>(f.size()));
        EXPECT_EQ(tcp_answer_id(fd), 1);
    }
    Bytes all;
    for (const auto& [name, id] : std::vector<std::pair<std::string, std::uint16_t>>{
             {"n11", 11}, {"n12", 12}, {"n13", 13}, {"n12", 14}}) {
        const Bytes f = framed(question(name + ".example.test.", id));
        all.insert(all.end(), f.begin(), f.end());
    }
    const std::size_t first = all.size() - 5;
    ASSERT_EQ(::send(fd, all.data(), first, 0), static_cast<ssize_t>(first));
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::send(fd, all.data() + first, 5, 0), 5);
    for (std::uint16_t id : {11, 12, 13, 14}) EXPECT_EQ(tcp_answer_id(fd), id);
    ::close(fd);
}

TEST_F(DnsServerNetns, ASilentConnectionIsClosedAfterTenSeconds) {
    auto s = start();
    ASSERT_TRUE(s) << s.error().joined();
    server = std::move(*s);
    const int silent_fd = client(SOCK_STREAM);
    const int busy = client(SOCK_STREAM);
    const int deaf = client(SOCK_STREAM);
    ASSERT_GE(silent_fd, 0);
    ASSERT_GE(busy, 0);
    ASSERT_GE(deaf, 0);
    // An asker that sends questions and never reads: once its answers stop going out, the
    // connection is closed as a silent one is.
    {
        const Bytes q = framed(*testing::query("w.test.", LDNS_RR_TYPE_TXT, 31).encode());
        Bytes all;
        for (int i = 0; i < 8000; ++i) all.insert(all.end(), q.begin(), q.end());
        std::size_t sent = 0;
        while (sent < all.size()) {
            const ssize_t n = ::send(deaf, all.data() + sent, all.size() - sent, MSG_DONTWAIT);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        EXPECT_GT(sent, q.size() * 100);
    }
    // Each message gets a fresh 10 s: questions 5 s apart keep the connection.
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(ask_tcp(busy, question("a.example.test.", 21)), 21);
    EXPECT_FALSE(closed_by_server(silent_fd, 0ms));
    EXPECT_TRUE(closed_by_server(silent_fd, 6s));
    EXPECT_EQ(ask_tcp(busy, question("b.example.test.", 22)), 22);
    // Its answers stopped going out shortly after it came, a little after the silent one.
    std::this_thread::sleep_for(1s);
    // What was written reads out, then the end (or a reset): nothing more comes.
    bool ended = false;
    std::size_t drained_total = 0;
    Bytes buf(1 << 16);
    for (;;) {
        pollfd p{deaf, POLLIN, 0};
        if (::poll(&p, 1, 2000) != 1) break;
        const ssize_t n = ::recv(deaf, buf.data(), buf.size(), 0);
        if (n <= 0) {
            ended = true;
            break;
        }
        drained_total += static_cast<std::size_t>(n);
    }
    EXPECT_TRUE(ended) << "read " << drained_total << " bytes and then nothing more";
    ::close(silent_fd);
    ::close(busy);
    ::close(deaf);
}

TEST_F(DnsServerNetns, ATakenPortFailsTheBindAndNamesTheSocket) {
    int held = -1;
    {
        NetnsInside in(srv);
        held = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(held, IPPROTO_IPV6, IPV6_FREEBIND, &one, sizeof one);
        sockaddr_in6 at{};
        at.sin6_family = AF_INET6;
        at.sin6_port = htons(53);
        ::inet_pton(AF_INET6, "fd77::1", &at.sin6_addr);
        ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    }
    auto s = start();
    ::close(held);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().joined().rfind("the DNS server's UDP socket at [fd77::1]:53: Address already in use",
                                       0),
              0u)
        << s.error().joined();
    // Nothing was left bound: the IPv4 address is free.
    auto again = start();
    EXPECT_TRUE(again) << again.error().joined();
}

// The view service passes a question from an asker to `here` unchanged and returns the reply with
// only the id changed; anyone else gets nothing, over UDP or TCP, until the askers include them.
TEST_F(DnsServerNetns, TheViewServiceAnswersOnlyItsAskers) {
    auto service = std::make_shared<ViewService>();
    service->here = upstream->address();
    // The filter is set before the server's threads start and put back after they end: they read
    // it on every record.
    log::init(*log::Filter::parse("quorvanetd::resolver=debug"), false);
    struct FilterBack {
        ~FilterBack() { log::init(*log::Filter::parse(""), false); }
    } filter_back;
    std::optional<ViewServer> views;
    {
        NetnsInside in(srv);
        auto tasks = dns_server_bind(service, kViewServicePort, {"s0", {*IpAddr::parse("10.77.0.1")}});
        ASSERT_TRUE(tasks) << tasks.error().joined();
        views = ViewServer{service, std::move(*tasks)};
    }
    const Bytes q = question("www.example.test.", 0x4242);
    ::testing::internal::CaptureStderr();
    const int udp = client(SOCK_DGRAM, kViewServicePort);
    ASSERT_GE(udp, 0);
    EXPECT_FALSE(ask_udp(udp, q)) << "not an asker";
    const int tcp = client(SOCK_STREAM, kViewServicePort);
    ASSERT_GE(tcp, 0);
    EXPECT_TRUE(closed_by_server(tcp, 2000ms));
    ::close(tcp);
    const std::string text = ::testing::internal::GetCapturedStderr();
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(udp, reinterpret_cast<sockaddr*>(&local), &len);
    EXPECT_NE(text.find(
                  fmt::format("a question to the view service from a node that may not ask from=10.77.0.2:{}",
                              ntohs(local.sin_port))),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("a connection to the view service from a member that may not ask from=10.77.0.2:"),
              std::string::npos)
        << text;
    EXPECT_EQ(upstream->questions(), 0);

    {
        std::unique_lock lock(service->askers_lock);
        service->askers = {*IpAddr::parse("10.77.0.2")};
    }
    // What the resolver itself answers, asked directly.
    Bytes direct;
    {
        NetnsInside in(srv);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(upstream->address().port);
        to.sin_addr.s_addr = htonl(0x7f000001);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        const Bytes other = question("www.example.test.", 0x0101);
        ASSERT_GT(::send(fd, other.data(), other.size(), 0), 0);
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 3000), 1);
        direct.resize(65535);
        const ssize_t n = ::recv(fd, direct.data(), direct.size(), 0);
        ASSERT_GT(n, 2);
        direct.resize(static_cast<std::size_t>(n));
        ::close(fd);
    }
    ASSERT_GE(::send(udp, q.data(), q.size(), 0), 0);
    pollfd p{udp, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1);
    Bytes got(65535);
    const ssize_t n = ::recv(udp, got.data(), got.size(), 0);
    ASSERT_GT(n, 2);
    got.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(got[0], 0x42);
    EXPECT_EQ(got[1], 0x42);
    EXPECT_EQ(Bytes(got.begin() + 2, got.end()), Bytes(direct.begin() + 2, direct.end()));
    ::close(udp);
    views.reset();
}

}  // namespace
}  // namespace qv::dns
