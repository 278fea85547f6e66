// The relay server and client on loopback: real sockets, the server on its own thread.

#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include <future>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "relay/address.hpp"
#include "relay/client.hpp"
#include "relay/protocol.hpp"
#include "relay/server.hpp"
#include "relay/support/tls_support.hpp"

namespace qv::relay {
namespace {

using namespace std::chrono_literals;

// The server's thread, and calls onto it.
struct Lab {
    // The sockets are bound before the thread starts, so nothing else touches the server yet; from
    // then on it is reached through call(). The default names are loopback addresses because a
    // client signs the name it dials. `port` is still 0 here, and make_lab fills it in.
    explicit Lab(ServerOptions o = {}) {
        if (o.names.empty()) o.names = {"127.0.0.1", "::1"};
        server = std::make_unique<Server>(io.get_executor(), o);
        auto st = server->listen(*SocketAddr::parse("127.0.0.1:0"));
        EXPECT_TRUE(st) << st.error().joined();
        st = server->listen_discovery(*SocketAddr::parse("127.0.0.1:0"));
        EXPECT_TRUE(st) << st.error().joined();
        thread = std::thread([this] { io.run(); });
    }
    // Runs `f` on the server's thread and returns its result. It must not be used from that
    // thread, where get() would wait for a task that can't start.
    template <class F>
    auto call(F f) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto fut = task.get_future();
        asio::post(io, [&] { task(); });
        return fut.get();
    }
    // Waits (bounded, against a hang) until `pred` holds on the server's thread.
    template <class F>
    bool eventually(F pred) {
        // About 10 s in all. A `pred` runs on the server's thread, so it may read the server and
        // the clients directly but must not use call() or stats() itself.
        for (int i = 0; i < 2000; ++i) {
            if (call(pred)) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    std::string url(std::string_view scheme = "http") const {
        return fmt::format("{}://127.0.0.1:{}/", scheme, port);
    }
    // The lambda returns by value, so the caller gets a snapshot copied on the server's thread.
    ServerStats stats() {
        return call([&] { return server->stats(); });
    }

    struct Peer {
        std::unique_ptr<Client> client;
        // Guards `got` and `gone`, which the callbacks fill on the server's thread while tests
        // read them from their own.
        std::mutex m;
        std::vector<std::pair<NodeId, Bytes>> got;
        std::vector<NodeId> gone;
    };
    // A client of the relay, kept on the server's thread.
    Peer& add_client(const crypto::SecretKey& key, ClientOptions o = {}) {
        if (o.url.empty()) o.url = url();
        // The returned reference stays good when more clients are added: the vector holds
        // pointers, so a Peer never moves. It ends with the Lab.
        return *call([&] {
            auto p = std::make_unique<Peer>();
            p->client = std::make_unique<Client>(io.get_executor(), key, o);
            // `p` is moved into the vector below, so the callbacks keep the plain pointer, which
            // stays the same.
            auto* raw = p.get();
            p->client->on_packet = [raw](const NodeId& from, Bytes b) {
                std::lock_guard l(raw->m);
                raw->got.emplace_back(from, std::move(b));
            };
            p->client->on_peer_gone = [raw](const NodeId& id) {
                std::lock_guard l(raw->m);
                raw->gone.push_back(id);
            };
            // Started after both callbacks are set, so no packet can arrive without a handler.
            EXPECT_TRUE(p->client->start());
            clients.push_back(std::move(p));
            return clients.back().get();
        });
    }
    // Takes only the peer's lock and doesn't go through call(), so it works both from a test and
    // inside a `pred` of eventually().
    std::size_t received(Peer& p) {
        std::lock_guard l(p.m);
        return p.got.size();
    }

    ~Lab() {
        // Clients and server are taken down on the thread that drives them, while the loop still
        // runs. Only then is the loop stopped and the thread joined.
        call([&] {
            clients.clear();
            server->stop();
            return 0;
        });
        guard.reset();
        io.stop();
        thread.join();
    }

    // Declared before the server and the clients, so it is destroyed after them; they hold sockets
    // and timers of this context.
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::unique_ptr<Server> server;
    std::uint16_t port = 0;
    std::thread thread;
    std::vector<std::unique_ptr<Peer>> clients;
};

// The Lab lives on the heap because its thread keeps `this`, so it must stay where it was built.
// The port is chosen by the system and read back here, which url() needs before a client is added.
std::unique_ptr<Lab> make_lab(ServerOptions o = {}) {
    auto lab = std::make_unique<Lab>(std::move(o));
    lab->port = lab->call([&] { return lab->server->address().port; });
    return lab;
}

// A hand-driven client on blocking sockets: says exactly what a test makes it say.
class Raw {
public:
    // `io_` is never run: the socket is used only with blocking calls, which need no loop.
    explicit Raw(std::uint16_t port) : socket_(io_) {
        socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        timeval tv{10, 0};  // against a hang, not a measure
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void write(std::string_view s) { write(as_bytes(s)); }
    void write(ByteView b) {
        asio::error_code ec;
        // The error is dropped on purpose: the relay may close the connection in the middle of a
        // write, and the tests judge by what can be read back.
        asio::write(socket_, asio::buffer(b.data(), b.size()), ec);
    }
    // The whole HTTP head of the answer.
    std::string read_head() {
        std::string head;
        while (!http_head_length(head)) {
            std::uint8_t c;
            asio::error_code ec;
            // One byte at a time, because the challenge frame may follow the head directly and
            // bytes taken too many would be lost to the frame reader. If the connection ends
            // first, the part read so far is returned.
            if (asio::read(socket_, asio::buffer(&c, 1), ec) != 1) return head;
            head.push_back(static_cast<char>(c));
        }
        return head;
    }
    std::string read_rest() {
        std::string rest;
        std::array<char, 4096> buf;
        asio::error_code ec;
        while (auto n = socket_.read_some(asio::buffer(buf), ec)) rest.append(buf.data(), n);
        // Keeps why the reading ended, so a test can tell an orderly close (eof) from a reset.
        last_read_error = ec;
        return rest;
    }
    // The next frame, or nothing when the connection ends, a read fails or the bytes are
    // malformed; these cases are not told apart.
    std::optional<Frame> frame() {
        while (true) {
            auto f = reader_.next();
            if (!f) return std::nullopt;
            if (*f) return std::move(**f);
            std::array<std::uint8_t, 4096> buf;
            asio::error_code ec;
            auto n = socket_.read_some(asio::buffer(buf), ec);
            if (ec || n == 0) return std::nullopt;
            ByteView in(buf.data(), n);
            while (!in.empty()) in = in.subspan(reader_.feed(in));
        }
    }
    // Upgrade and the challenge.
    Challenge upgrade() {
        write(upgrade_request("/", "127.0.0.1"));
        auto head = read_head();
        EXPECT_TRUE(check_upgrade_response(head)) << head;
        auto f = frame();
        EXPECT_TRUE(f && f->type == FrameType::challenge);
        // Kept for prove_after_upgrade(). Without a challenge it is all zeros, and the failed
        // expectation above has already marked the test.
        challenge_ = f ? f->challenge.challenge : Challenge{};
        return challenge_;
    }
    // A proof of `claimed` signed by `signer` for `name`; true when the relay says ready.
    bool prove(const crypto::SecretKey& signer, const NodeId& claimed, std::string_view name = "127.0.0.1") {
        // The two halves are separate so that a test can hold a connection between the upgrade and
        // the proof.
        challenge_ = upgrade();
        return prove_after_upgrade(signer, claimed, name);
    }
    bool prove_after_upgrade(const crypto::SecretKey& signer, const NodeId& claimed,
                             std::string_view name = "127.0.0.1") {
        const auto& ch = challenge_;
        Bytes p;
        // The signature covers the relay's name as well as this session's challenge, so a wrong
        // `name` or an old challenge spoils it.
        encode_proof(p, claimed, signer.sign(proof_message(name, ch)));
        write(p);
        auto f = frame();
        // A refusal comes as a close frame; its reason is kept for the caller to check, as the
        // return value says only yes or no.
        if (f && f->type == FrameType::close) last_close = f->close.reason;
        return f && f->type == FrameType::ready;
    }
    // Frames until the relay closes: the reason of its close frame, if it sent one.
    std::optional<std::string> until_closed() {
        // Other frames, such as keep-alives, are skipped. An empty result means the connection
        // ended without a close frame.
        while (auto f = frame())
            if (f->type == FrameType::close) return f->close.reason;
        return std::nullopt;
    }
    std::string last_close;
    asio::error_code last_read_error;

private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    FrameReader reader_;
    Challenge challenge_{};
};

// Packets pass both ways between two clients; used by the tests below to show that others keep working.
void expect_exchange(Lab& lab, const crypto::SecretKey& ka, const crypto::SecretKey& kb,
                     std::string_view scheme = "http", std::shared_ptr<TlsClientCredentials> tls = nullptr) {
    ClientOptions o;
    o.url = lab.url(scheme);
    o.tls = tls;
    auto& a = lab.add_client(ka, o);
    auto& b = lab.add_client(kb, o);
    // Waits for both: a packet sent before the other side has proved its key would come back as
    // peer-gone.
    ASSERT_TRUE(lab.eventually([&] { return a.client->connected() && b.client->connected(); }))
        << a.client->last_error() << " / " << b.client->last_error();
    const auto before_a = lab.received(a), before_b = lab.received(b);
    lab.call([&] {
        EXPECT_TRUE(a.client->send(kb.public_key(), as_bytes("from a")));
        EXPECT_TRUE(b.client->send(ka.public_key(), as_bytes("from b")));
        return 0;
    });
    ASSERT_TRUE(lab.eventually([&] { return lab.received(a) > before_a && lab.received(b) > before_b; }));
    // Holding both locks can't deadlock, because a callback takes only the lock of its own peer.
    std::lock_guard la(a.m), lb(b.m);
    EXPECT_EQ(a.got.back().first, kb.public_key());
    EXPECT_EQ(as_chars(a.got.back().second), "from b");
    EXPECT_EQ(b.got.back().first, ka.public_key());
    EXPECT_EQ(as_chars(b.got.back().second), "from a");
}

TEST(RelayServer, TwoClientsRelayPacketsBothWays) {
    auto lab = make_lab();
    auto ka = crypto::SecretKey::generate(), kb = crypto::SecretKey::generate();
    expect_exchange(*lab, ka, kb);
    // One packet in each direction.
    EXPECT_EQ(lab->stats().forwarded_packets, 2u);
    EXPECT_EQ(lab->call([&] { return lab->server->clients(); }), 2u);
}

TEST(RelayServer, PacketToAnAbsentNodeComesBackAsPeerGone) {
    auto lab = make_lab();
    auto ka = crypto::SecretKey::generate();
    auto& a = lab->add_client(ka);
    ASSERT_TRUE(lab->eventually([&] { return a.client->connected(); }));
    NodeId nobody = crypto::SecretKey::generate().public_key();
    lab->call([&] { return a.client->send(nobody, as_bytes("hello")); });
    // The answer comes through on_peer_gone, and the id it carries is the destination that was
    // asked for, not the sender.
    ASSERT_TRUE(lab->eventually([&] {
        std::lock_guard l(a.m);
        return !a.gone.empty();
    }));
    EXPECT_EQ(a.gone[0], nobody);
}

TEST(RelayServer, ClientThatDoesNotProveItsKeyIsRefused) {
    ServerOptions o;
    // Short, so that the silent client below is cut off quickly.
    o.handshake_timeout = 200ms;
    auto lab = make_lab(o);
    {
        Raw silent(lab->port);
        silent.upgrade();
        auto reason = silent.until_closed();
        ASSERT_TRUE(reason);
        EXPECT_NE(reason->find("no proof"), std::string::npos) << *reason;
    }
    {
        // Packets before the proof go nowhere.
        Raw eager(lab->port);
        eager.upgrade();
        Bytes f;
        // A well-formed frame, so the only thing wrong with it is that it comes ahead of the
        // proof.
        encode_packet(f, FrameType::send, crypto::SecretKey::generate().public_key(), as_bytes("x"));
        eager.write(f);
        auto reason = eager.until_closed();
        ASSERT_TRUE(reason);
        EXPECT_NE(reason->find("before the proof"), std::string::npos) << *reason;
    }
    // Checked before the exchange below, which forwards two packets of its own.
    EXPECT_EQ(lab->stats().forwarded_packets, 0u);
    auto ka = crypto::SecretKey::generate(), kb = crypto::SecretKey::generate();
    expect_exchange(*lab, ka, kb);
}

TEST(RelayServer, ProofsThatDoNotHoldAreRefused) {
    auto lab = make_lab();
    auto victim = crypto::SecretKey::generate();
    auto attacker = crypto::SecretKey::generate();
    // The victim's key plus a point of order 8: a different id one secret could claim.
    NodeId mixed{};
    static const std::uint8_t kTorsion[32] = {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0,
                                              0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
                                              0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39,
                                              0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05};
    // Adds the two points, which gives a valid point outside the prime-order group. Multiplying by
    // the cofactor 8 makes the added part vanish, so a check that worked only up to the cofactor
    // could not tell this id from the victim's own. It must be refused for the key itself.
    ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), victim.public_key().data(), kTorsion), 0);
    struct Case {
        const char* what;
        const crypto::SecretKey* signer;
        NodeId claimed;
        std::string name;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"another node's key", &attacker, victim.public_key(), "127.0.0.1", "does not prove"},
        {"a proof for another relay", &victim, victim.public_key(), "relay.elsewhere.net", "does not prove"},
        {"a mixed-order key", &victim, mixed, "127.0.0.1", "prime-order"},
    };
    for (auto& c : cases) {
        Raw r(lab->port);
        EXPECT_FALSE(r.prove(*c.signer, c.claimed, c.name)) << c.what;
        EXPECT_NE(r.last_close.find(c.reason), std::string::npos) << c.what << ": " << r.last_close;
    }
    // Three refusals and no success, read before the exchange below adds two clients that do
    // authenticate.
    EXPECT_EQ(lab->stats().authenticated, 0u);
    EXPECT_EQ(lab->stats().refused, cases.size());
    // The victim's own connection works, and so do others.
    expect_exchange(*lab, victim, attacker);
}

TEST(RelayServer, GarbageAndOversizedFramesCloseOnlyTheirConnection) {
    auto lab = make_lab();
    auto ka = crypto::SecretKey::generate(), kb = crypto::SecretKey::generate();
    expect_exchange(*lab, ka, kb);
    struct Case {
        const char* what;
        Bytes wire;
        const char* reason;
    };
    // Every case is sent after a good proof, so the reason is about the frame. The oversized one
    // announces 0x10000000, or 268435456, bytes and sends none of them, so the relay must refuse
    // it from the header alone. Type 3 is the ready frame, which only a relay sends.
    const std::vector<Case> cases = {
        {"unknown type", {0xee, 0, 0, 0, 0}, "unknown frame type"},
        {"garbage after good frames", {7, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0xee, 0, 0, 0, 0}, "unknown frame type"},
        {"oversized", {4, 0x10, 0, 0, 0}, "over the bound"},
        {"short send", {4, 0, 0, 0, 1, 0}, "expected at least 32"},
        {"a server's frame", {3, 0, 0, 0, 0}, "not for the relay"},
    };
    for (auto& c : cases) {
        Raw r(lab->port);
        // A fresh key for each case, so no connection is closed for replacing another.
        auto key = crypto::SecretKey::generate();
        ASSERT_TRUE(r.prove(key, key.public_key())) << r.last_close;
        r.write(c.wire);
        auto reason = r.until_closed();
        ASSERT_TRUE(reason) << c.what;
        EXPECT_NE(reason->find(c.reason), std::string::npos) << c.what << ": " << *reason;
    }
    {
        // Garbage instead of the upgrade gets an HTTP answer.
        Raw r(lab->port);
        // Ends in a blank line, so the relay has a complete head to reject instead of waiting for
        // more.
        r.write("\x16\x03\x01 not http at all\r\n\r\n");
        EXPECT_NE(r.read_head().find("400"), std::string::npos);
    }
    {
        Raw r(lab->port);
        r.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        auto head = r.read_head();
        EXPECT_NE(head.find("426"), std::string::npos) << head;
        // The explanation is in the body. read_rest() returns only when the connection ends, so
        // this also shows that the relay closes it.
        EXPECT_NE(r.read_rest().find("upgrade to quorvanet-relay-1"), std::string::npos);
    }
    {
        Raw r(lab->port);
        // The head never ends, so the relay must give up on its size instead of waiting for the
        // blank line.
        r.write("GET / HTTP/1.1\r\nX: " + std::string(20000, 'a'));
        EXPECT_NE(r.read_head().find("431"), std::string::npos);
    }
    expect_exchange(*lab, ka, kb);
}

TEST(RelayServer, FloodToOneDestinationIsBoundedAndCounted) {
    ServerOptions o;
    // 64 KiB holds only eight of the 8037-byte frames sent below, so the queue overflows soon
    // after the victim's socket stops taking data.
    o.queue_bytes = 64 * 1024;
    o.rate_bytes = 1e12;  // only the queue bounds here
    o.burst_bytes = 1e12;
    auto lab = make_lab(o);
    auto kf = crypto::SecretKey::generate(), kv = crypto::SecretKey::generate();
    // With nobody reading, the kernel's socket buffers fill up first, and only then does the
    // relay's own queue grow.
    Raw victim(lab->port);  // proves its key, then reads nothing
    ASSERT_TRUE(victim.prove(kv, kv.public_key()));
    Raw flood(lab->port);
    ASSERT_TRUE(flood.prove(kf, kf.public_key()));
    Bytes burst;
    // 4000 frames of 5 + 32 + 8000 = 8037 bytes make about 32 MB, enough to fill those buffers and
    // the queue many times over.
    constexpr std::size_t kFrames = 4000;
    for (std::size_t i = 0; i < kFrames; ++i)
        encode_packet(burst, FrameType::send, kv.public_key(), Bytes(8000, 0x55));
    // The write blocks while the relay works through the burst, so it gets a thread of its own and
    // the test can look at the queue in the meantime.
    std::thread writer([&] { flood.write(burst); });
    std::size_t most_queued = 0;
    ASSERT_TRUE(lab->eventually([&] {
        // The highest value seen at any look so far, read on the server's thread, where the queue
        // can't change halfway.
        most_queued = std::max(most_queued, lab->server->queued_bytes(kv.public_key()));
        return lab->server->stats().dropped_queue > 0;
    }));
    // Others keep working meanwhile.
    auto ka = crypto::SecretKey::generate(), kb = crypto::SecretKey::generate();
    expect_exchange(*lab, ka, kb);
    ASSERT_TRUE(lab->eventually([&] {
        most_queued = std::max(most_queued, lab->server->queued_bytes(kv.public_key()));
        auto& s = lab->server->stats();
        // Every frame of the burst ends up either dropped or forwarded. The comparison is not for
        // equality because the exchange above adds forwarded packets of its own.
        return s.dropped_queue + s.forwarded_packets >= kFrames;
    }));
    // What the relay holds for the victim stays within its queue; the rest is dropped and counted.
    EXPECT_LE(most_queued, o.queue_bytes);
    // At least 1000 frames must be lost, so the socket buffers can't have swallowed the flood.
    EXPECT_GT(lab->stats().dropped_queue, kFrames / 4);
    writer.join();
}

TEST(RelayServer, RateLimitDropsWhatExceedsTheBucket) {
    ServerOptions o;
    o.rate_bytes = 1;  // practically no refill during the test
    // The bucket holds 102400 bytes and a frame costs 4000 + 37 = 4037, the 37 being header and
    // id. 25 frames use 100925 and leave 1475, too little for a 26th; at one byte a second the
    // missing 2562 won't come in time.
    o.burst_bytes = 100 * 1024;
    auto lab = make_lab(o);
    auto kf = crypto::SecretKey::generate(), kv = crypto::SecretKey::generate();
    auto& v = lab->add_client(kv);
    // The destination must be connected first, or the packets would not be forwarded and the
    // counts below would not add up.
    ASSERT_TRUE(lab->eventually([&] { return v.client->connected(); }));
    Raw flood(lab->port);
    ASSERT_TRUE(flood.prove(kf, kf.public_key()));
    Bytes burst;
    for (int i = 0; i < 100; ++i) encode_packet(burst, FrameType::send, kv.public_key(), Bytes(4000, 1));
    flood.write(burst);
    ASSERT_TRUE(lab->eventually([&] {
        auto& s = lab->server->stats();
        // Waits until all 100 frames are accounted for, so the exact numbers below are final: 25
        // forwarded and 75 dropped.
        return s.dropped_rate + s.forwarded_packets == 100;
    }));
    auto s = lab->stats();
    EXPECT_EQ(s.forwarded_packets, 100u * 1024 / (4000 + 37));  // the burst, in whole packets
    EXPECT_EQ(s.dropped_rate, 100u - s.forwarded_packets);
    // Forwarding is counted at the relay, so the client may still be reading the last packets.
    EXPECT_TRUE(lab->eventually([&] { return lab->received(v) == s.forwarded_packets; }));
}

TEST(RelayServer, IdleConnectionsAreClosed) {
    ServerOptions o;
    // The raw client sends nothing after its proof, so it passes this limit without any further
    // help.
    o.idle_timeout = 300ms;
    o.keep_alive = 100ms;
    auto lab = make_lab(o);
    auto k = crypto::SecretKey::generate();
    Raw r(lab->port);
    ASSERT_TRUE(r.prove(k, k.public_key()));
    auto reason = r.until_closed();
    ASSERT_TRUE(reason);
    EXPECT_EQ(*reason, "idle");
    EXPECT_EQ(lab->stats().idle_closed, 1u);
    // A client that sends keep-alives stays.
    ClientOptions co;
    // Several keep-alives fit into one idle timeout of 300 ms, so a late one does no harm.
    co.keep_alive = 50ms;
    auto& c = lab->add_client(k, co);
    ASSERT_TRUE(lab->eventually([&] { return c.client->connected(); }));
    std::this_thread::sleep_for(1s);  // several idle timeouts
    // The session count matters: a client that was closed and came back in the meantime would also
    // be connected, but with two sessions.
    EXPECT_TRUE(lab->call([&] { return c.client->connected() && c.client->sessions() == 1; }));
}

TEST(RelayServer, ConnectionsPastTheBoundAreRefusedAtOnce) {
    ServerOptions o;
    o.max_clients = 2;
    auto lab = make_lab(o);
    auto k1 = crypto::SecretKey::generate(), k2 = crypto::SecretKey::generate();
    Raw a(lab->port), b(lab->port);
    ASSERT_TRUE(a.prove(k1, k1.public_key()));
    b.upgrade();  // not yet authenticated: it holds a place all the same
    {
        Raw c(lab->port);
        // The connection past the bound gets no HTTP answer at all, just an orderly close.
        EXPECT_EQ(c.read_rest(), "");
        EXPECT_EQ(c.last_read_error, asio::error::eof);
    }
    // Turning the third connection away must not disturb the second, which finishes its handshake
    // from where it stood.
    ASSERT_TRUE(b.prove_after_upgrade(k2, k2.public_key()));
    // A place freed is a place to take.
    {
        Bytes bye;
        // Leaves by a close frame instead of dropping the socket, so the relay learns of it from
        // the protocol.
        encode_close(bye, "done");
        a.write(bye);
    }
    ASSERT_TRUE(lab->eventually([&] { return lab->server->clients() == 1; }));
    ASSERT_TRUE(lab->eventually([&] {
        // The closing connection's place is freed when its handling ends.
        return lab->server->stats().connections == 3;
    }));
    bool joined = false;
    for (int i = 0; i < 100 && !joined; ++i) {
        Raw d(lab->port);
        auto k = crypto::SecretKey::generate();
        joined = d.prove(k, k.public_key());
        if (!joined) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(joined);
}

TEST(RelayServer, NewerConnectionOfANodeReplacesTheOlder) {
    auto lab = make_lab();
    auto k = crypto::SecretKey::generate();
    Raw old(lab->port);
    ASSERT_TRUE(old.prove(k, k.public_key()));
    Raw newer(lab->port);
    ASSERT_TRUE(newer.prove(k, k.public_key()));
    // The older connection is told why it ends, and the node still counts as one client
    // afterwards.
    auto reason = old.until_closed();
    ASSERT_TRUE(reason);
    EXPECT_NE(reason->find("replaced"), std::string::npos);
    EXPECT_EQ(lab->stats().replaced, 1u);
    EXPECT_EQ(lab->call([&] { return lab->server->clients(); }), 1u);
}

TEST(RelayClient, ReconnectsAfterTheRelayRestarts) {
    auto lab = make_lab();
    auto k = crypto::SecretKey::generate();
    ClientOptions co;
    // Short waits, so the client is back soon after the relay returns.
    co.min_backoff = 20ms;
    co.max_backoff = 100ms;
    auto& c = lab->add_client(k, co);
    ASSERT_TRUE(lab->eventually([&] { return c.client->connected(); }));
    // Each ready session has timed its proof's round trip; a lost one keeps the last.
    const auto first_rtt = lab->call([&] { return c.client->session_rtt(); });
    ASSERT_TRUE(first_rtt);
    EXPECT_GT(*first_rtt, Client::Clock::duration::zero());
    // Taken before the stop: the client's URL is fixed, so the new server has to listen on the
    // very same port.
    auto addr = lab->call([&] { return lab->server->address(); });
    lab->call([&] {
        lab->server->stop();
        return 0;
    });
    // The loss is awaited before the new server is made, so the connection seen later is certain
    // to be a new one.
    ASSERT_TRUE(lab->eventually([&] { return !c.client->connected(); }));
    EXPECT_EQ(lab->call([&] { return c.client->session_rtt(); }), first_rtt);
    lab->call([&] {
        ServerOptions o;
        o.names = {"127.0.0.1"};
        // The assignment destroys the stopped server on the thread that ran it.
        lab->server = std::make_unique<Server>(lab->io.get_executor(), o);
        EXPECT_TRUE(lab->server->listen(addr));
        return 0;
    });
    ASSERT_TRUE(lab->eventually([&] { return c.client->connected(); })) << c.client->last_error();
    // One session before the restart and one after it.
    EXPECT_EQ(lab->call([&] { return c.client->sessions(); }), 2u);
}

TEST(RelayClient, RefusedProofIsReportedAndRetried) {
    ServerOptions o;
    o.names = {"relay.example.net"};  // not what the client dials
    auto lab = make_lab(o);
    auto k = crypto::SecretKey::generate();
    ClientOptions co;
    co.min_backoff = 20ms;
    auto& c = lab->add_client(k, co);
    ASSERT_TRUE(lab->eventually([&] { return lab->server->stats().refused >= 2; }));
    auto error = lab->call([&] { return c.client->last_error(); });
    EXPECT_NE(error.find("does not prove the node key"), std::string::npos) << error;
    EXPECT_FALSE(lab->call([&] { return c.client->connected(); }));
}

TEST(RelayDiscovery, AnswersTheObservedSourceAddress) {
    auto lab = make_lab();
    auto relay = lab->call([&] { return lab->server->discovery_address(); });
    {
        // A client names where its relay answers discovery.
        ClientOptions co;
        // The lab's discovery port is picked by the system, so the client has to be told it.
        co.discovery_port = relay.port;
        auto& c = lab->add_client(crypto::SecretKey::generate(), co);
        // Known once the relay has taken the client's key (it may have by the first look).
        ASSERT_TRUE(lab->eventually([&] { return c.client->connected(); }));
        EXPECT_EQ(lab->call([&] { return c.client->discovery_target(); }), relay);
    }
    // Two different sources, so an answer that always named the same address would fail one of
    // them.
    for (auto source : {"127.0.0.1", "127.0.0.9"}) {
        asio::io_context io;
        asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address(source), 0));
        auto fut = asio::co_spawn(io, discover_address(s, relay, 2000ms), asio::use_future);
        // The coroutine runs on this thread and run() returns when it is done, so get() finds the
        // result ready.
        io.run();
        auto got = fut.get();
        ASSERT_TRUE(got) << got.error().joined();
        // No address translation lies between them on loopback, so the relay must see exactly the
        // socket's own address and port.
        EXPECT_EQ(*got, from_endpoint(s.local_endpoint())) << source;
    }
    // Nothing to answer: a clear failure.
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Stays bound but is never read: requests to it go unanswered, and no other program can take
    // the port meanwhile.
    asio::ip::udp::socket closed(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto nowhere = from_endpoint(closed.local_endpoint());
    auto fut = asio::co_spawn(io, discover_address(s, nowhere, 200ms), asio::use_future);
    io.run();
    auto got = fut.get();
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().root().find("no address-discovery answer"), std::string::npos);
}

// A relay bound to every address of a host with several answers from the one it was asked on:
// the client takes an answer only from there (127.0.0.2 is not the address routing picks for
// loopback answers, so without it the answer would come from 127.0.0.1 and go unheard).
TEST(RelayDiscovery, AnswersFromTheAddressItWasAskedOn) {
    struct Case {
        const char* bind;
        const char* client;
        const char* asked;
    };
    // Covers an IPv4 wildcard, an IPv6 wildcard asked over IPv4 and over IPv6, and one fixed
    // address. With a wildcard the bound address doesn't say where to answer from, so the relay
    // has to take that from each request.
    for (const Case c :
         {Case{"0.0.0.0:0", "127.0.0.1", "127.0.0.2"}, Case{"[::]:0", "127.0.0.1", "127.0.0.2"},
          Case{"[::]:0", "::1", "::1"}, Case{"127.0.0.3:0", "127.0.0.1", "127.0.0.3"}}) {
        SCOPED_TRACE(fmt::format("bound to {}, asked at {} from {}", c.bind, c.asked, c.client));
        asio::io_context server_io;
        Server server(server_io.get_executor(), ServerOptions{});
        auto st = server.listen_discovery(*SocketAddr::parse(c.bind));
        ASSERT_TRUE(st) << st.error().joined();
        // The port comes from the server, but the address must be the one to ask at, since the
        // bound one may be a wildcard.
        SocketAddr relay{.ip = *IpAddr::parse(c.asked), .port = server.discovery_address().port};
        std::thread thread([&] { server_io.run(); });
        asio::io_context io;
        asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address(c.client), 0));
        auto fut = asio::co_spawn(io, discover_address(s, relay, 2000ms), asio::use_future);
        io.run();
        auto got = fut.get();
        // Stopped on its own thread and joined before the assertion, which would otherwise return
        // from the test with the thread still running.
        asio::post(server_io, [&] { server.stop(); });
        thread.join();
        ASSERT_TRUE(got) << got.error().joined();
        EXPECT_EQ(*got, from_endpoint(s.local_endpoint()));
    }
}

TEST(RelayTls, ClientsRelayOverTlsAndCheckTheCertificate) {
    auto pki = testing::make_self_signed("127.0.0.1");
    ASSERT_TRUE(pki) << pki.error().joined();
    auto cred = TlsServerCredentials::load(pki->cert, pki->key);
    ASSERT_TRUE(cred) << cred.error().joined();
    ServerOptions o;
    o.tls = *cred;
    auto lab = make_lab(o);
    // The certificate is self-signed, so it serves as the clients' trusted authority as well.
    auto trust = TlsClientCredentials::load(pki->cert);
    ASSERT_TRUE(trust) << trust.error().joined();
    auto ka = crypto::SecretKey::generate(), kb = crypto::SecretKey::generate();
    ClientOptions co;
    co.url = fmt::format("https://127.0.0.1:{}/", lab->port);
    co.tls = *trust;
    auto& a = lab->add_client(ka, co);
    auto& b = lab->add_client(kb, co);
    ASSERT_TRUE(lab->eventually([&] { return a.client->connected() && b.client->connected(); }))
        << lab->call([&] { return a.client->last_error(); });
    lab->call([&] {
        // A TLS record carries at most 16384 bytes of data, so this packet spans at least four and
        // has to be put together again on the other side.
        Bytes big(60000, 0x42);
        EXPECT_TRUE(a.client->send(kb.public_key(), big));
        EXPECT_TRUE(b.client->send(ka.public_key(), as_bytes("back")));
        return 0;
    });
    ASSERT_TRUE(lab->eventually([&] { return lab->received(a) == 1 && lab->received(b) == 1; }));
    EXPECT_EQ(b.got[0].second, Bytes(60000, 0x42));
    // Without the certificate's authority the client refuses the relay.
    auto system_only = TlsClientCredentials::load(std::nullopt);
    ASSERT_TRUE(system_only);
    co.tls = *system_only;
    // One try only: with an hour to the next, the error looked at below is that of the first.
    co.min_backoff = 1h;
    auto& c = lab->add_client(crypto::SecretKey::generate(), co);
    ASSERT_TRUE(lab->eventually([&] { return !c.client->last_error().empty(); }));
    EXPECT_NE(lab->call([&] { return c.client->last_error(); }).find("not trusted"), std::string::npos);
}

TEST(RelayTls, ClientGivesUpOnARelayThatNeverAnswers) {
    asio::io_context io;
    // Listens but never accepts. The lab's own relay plays no part here; the lab just runs the
    // client on its thread.
    asio::ip::tcp::acceptor mute(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto lab = make_lab();
    ClientOptions co;
    co.url = fmt::format("https://127.0.0.1:{}/", mute.local_endpoint().port());
    co.connect_timeout = 200ms;
    // Keeps a second try from starting while the error is read.
    co.min_backoff = 1h;
    auto& c = lab->add_client(crypto::SecretKey::generate(), co);
    // The connection is accepted by the kernel's backlog, and nothing is ever said on it.
    ASSERT_TRUE(lab->eventually([&] { return !c.client->last_error().empty(); }));
    EXPECT_NE(lab->call([&] { return c.client->last_error(); }).find("did not answer in time"),
              std::string::npos);
}

TEST(RelayTls, StalledHandshakeIsCutAtTheTimeout) {
    auto pki = testing::make_self_signed("127.0.0.1");
    ASSERT_TRUE(pki) << pki.error().joined();
    ServerOptions o;
    o.tls = *TlsServerCredentials::load(pki->cert, pki->key);
    o.handshake_timeout = 200ms;
    auto lab = make_lab(o);
    const auto refused = lab->stats().refused;
    // The relay is left waiting for the first bytes of the TLS handshake, before there is any HTTP
    // or frame to answer.
    Raw r(lab->port);  // says nothing at all
    EXPECT_EQ(r.read_rest(), "");
    // The relay must close in an orderly way; a reset would show as another error.
    EXPECT_EQ(r.last_read_error, asio::error::eof) << r.last_read_error.message();
    EXPECT_TRUE(lab->eventually([&] { return lab->server->stats().refused > refused; }));
}

}  // namespace
}  // namespace qv::relay

namespace qv::relay {
namespace {

TEST(RelayClient, StopEndsTheBackoffAndLeavesNothingRunning) {
    asio::io_context io;
    // A port with nobody listening: each try is refused at once.
    std::uint16_t port;
    {
        asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        // Borrowed to learn a free port; the acceptor closes at the end of the block, which leaves
        // the port without a listener.
        port = a.local_endpoint().port();
    }
    ClientOptions co;
    co.url = fmt::format("http://127.0.0.1:{}/", port);
    // Long enough that the client is certain to be waiting between tries when stop() comes.
    co.min_backoff = std::chrono::hours(1);
    auto c = std::make_unique<Client>(io.get_executor(), crypto::SecretKey::generate(), co);
    ASSERT_TRUE(c->start());
    // No thread runs this context, so the client moves only inside these short runs. They end at
    // the first error, or after about 5 s.
    for (int i = 0; i < 1000 && c->last_error().empty(); ++i) io.run_for(std::chrono::milliseconds(5));
    EXPECT_NE(c->last_error().find("connecting to 127.0.0.1"), std::string::npos) << c->last_error();
    c->stop();
    io.run_for(std::chrono::seconds(5));  // against a hang: it returns at once when nothing is left
    // The context counts as stopped only when it has run out of work. A backoff timer left pending
    // would hold run_for() for its full 5 s and leave this false.
    EXPECT_TRUE(io.stopped());
}

}  // namespace
}  // namespace qv::relay
