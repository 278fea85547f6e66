// The lookup service: the address record's reader, the store's refusals and bounds on hostile
// input, and the service over HTTP between the relay server and the client on loopback.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "base/clock.hpp"
#include "base/hex.hpp"
#include "relay/lookup_client.hpp"
#include "relay/lookup_record.hpp"
#include "relay/lookup_store.hpp"
#include "relay/server.hpp"

namespace qv::relay {
namespace {

using namespace std::chrono_literals;

// The seed is fixed by n, so a test gets the same node at each run, and two different n give two
// nodes.
crypto::SecretKey key_of(std::uint8_t n) {
    crypto::Seed seed{};
    seed[0] = n;
    seed[1] = 0x5a;
    return crypto::SecretKey::from_seed(seed);
}

// The wall time, in milliseconds, that the store tests sign with and pass in, so that expiry does
// not depend on when they run.
constexpr std::uint64_t kNow = 1'800'000'000'000;
// Unsigned, to go into sums with kNow, and in milliseconds: 900'000, the 900 s of the refusal
// texts.
const std::uint64_t kLifetime = static_cast<std::uint64_t>(kRecordLifetime.count());

AddressRecord record_for(const crypto::SecretKey& k, std::uint64_t at = kNow) {
    AddressRecord r;
    r.id = k.public_key();
    r.direct = {*SocketAddr::parse("192.0.2.7:4242"), *SocketAddr::parse("[2001:db8::7]:4242")};
    r.relay_url = "https://relay.example.net/";
    r.signed_at_ms = at;
    return r;
}

// EXPECT and not ASSERT, because ASSERT returns without a value and this function has to return
// bytes. If signing fails, the test is marked failed and goes on with an empty record.
Bytes signed_record(const crypto::SecretKey& k, std::uint64_t at = kNow) {
    auto w = address_record_sign(record_for(k, at), k);
    EXPECT_TRUE(w) << w.error().joined();
    return w ? *w : Bytes{};
}

TEST(AddressRecord, ReadsBackWhatWasSignedAndRefusesEveryChangedByte) {
    const auto k = key_of(1);
    const Bytes wire = signed_record(k);
    auto back = address_record_read(wire);
    ASSERT_TRUE(back) << back.error().joined();
    EXPECT_EQ(*back, record_for(k));
    // Any byte changed: the form or the signature gives it away.
    for (std::size_t i = 0; i < wire.size(); ++i) {
        Bytes bad = wire;
        // One flipped bit is enough. The copy is fresh for each byte, so one change cannot hide
        // another.
        bad[i] ^= 0x01;
        EXPECT_FALSE(address_record_read(bad)) << "byte " << i;
    }
    // And so does any shortening.
    for (std::size_t n = 0; n < wire.size(); ++n)
        EXPECT_FALSE(address_record_read(ByteView(wire).first(n))) << n << " bytes";
}

TEST(AddressRecord, TheSignerRefusesWhatDoesNotFitARecord) {
    const auto k = key_of(1);
    struct Case {
        std::string what;
        AddressRecord record;
        std::string error;
    };
    std::vector<Case> cases;
    // Each case starts from a good record and spoils one field, so the error can come from that
    // field alone.
    auto r = record_for(k);
    r.id = key_of(2).public_key();
    cases.push_back(
        {"another node's id", r, "the address record names another node than the key signing it"});
    r = record_for(k);
    r.direct.assign(kMaxRecordAddrs + 1, *SocketAddr::parse("192.0.2.1:1"));
    cases.push_back({"too many addresses", r, "an address record holds at most 16 addresses, not 17"});
    r = record_for(k);
    r.relay_url = std::string(kMaxRecordRelayUrl + 1, 'a');
    cases.push_back({"a long relay URL", r,
                     "the relay URL of an address record must be 1 to 512 printable ASCII characters"});
    r = record_for(k);
    r.relay_url = "https://relay\n.example/";
    cases.push_back({"a line break in the URL", r,
                     "the relay URL of an address record must be 1 to 512 printable ASCII characters"});
    r = record_for(k);
    r.direct = {*SocketAddr::parse("192.0.2.1:0")};
    cases.push_back({"port 0", r, "the address 192.0.2.1:0 of an address record has no port"});
    for (const auto& c : cases) {
        auto w = address_record_sign(c.record, k);
        ASSERT_FALSE(w) << c.what;
        EXPECT_EQ(w.error().joined(), c.error) << c.what;
    }
}

// Each hostile publication is refused with a reason the sender can read, and nothing is stored.
TEST(LookupStore, HostileRecordsAreRefusedWithTheirReasonAndNothingIsStored) {
    const auto honest = key_of(1), other = key_of(2);
    Bytes forged = signed_record(honest);
    // The same record claimed by another node: the id inside is replaced, so the signature no
    // longer holds under it.
    const auto other_id = other.public_key();
    // The id stands at offset 5 of the wire form. The rest stays as the honest key signed it, so
    // the record now agrees with the node it is published as and gets as far as the signature
    // check: 400, where a mere mismatch of nodes gives 403.
    std::copy(other_id.begin(), other_id.end(), forged.begin() + 5);
    struct Case {
        std::string what;
        crypto::PublicKey published_as;
        Bytes body;
        int status;
        std::string reason;
    };
    const std::string h = short_id(honest.public_key()), o = short_id(other.public_key());
    // The expired record is lifetime + 1000 ms old, 901 s against 900 s, and the future one is 10
    // * 60'000 ms = 600 s ahead. Both are correctly signed, so the time alone is wrong. The 1 MiB
    // body is no record either, yet the answer is about its size: 1 << 20 = 1048576 bytes against
    // 1024.
    const std::vector<Case> cases{
        {"published as another node", other.public_key(), signed_record(honest), 403,
         fmt::format("the record is node {}'s, and it was published as node {}'s", h, o)},
        {"signed by another key", other.public_key(), forged, 400,
         fmt::format("the address record's signature does not verify under node {}", o)},
        {"expired", honest.public_key(), signed_record(honest, kNow - kLifetime - 1000), 400,
         fmt::format("the address record of node {} has expired: it was signed 901 s ago, and records count "
                     "for 900 s",
                     h)},
        {"signed in the future", honest.public_key(), signed_record(honest, kNow + 10 * 60'000), 400,
         fmt::format("the address record of node {} is signed 600 s ahead of this clock", h)},
        {"1 MiB", honest.public_key(), Bytes(1 << 20, 0x41), 413,
         "an address record is at most 1024 bytes, not 1048576"},
        {"not a record", honest.public_key(),
         Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!'}, 400,
         "the address record is cut short"},
    };
    for (const auto& c : cases) {
        // A new store for each case, so that the one refusal counted and the empty totals are this
        // case's own.
        LookupStore store;
        auto a = store.publish(c.published_as, c.body, IpAddr::v4(0x7f000001), kNow);
        EXPECT_EQ(a.status, c.status) << c.what;
        EXPECT_EQ(a.reason(), c.reason) << c.what;
        EXPECT_EQ(store.records(), 0u) << c.what;
        EXPECT_EQ(store.bytes(), 0u) << c.what;
        EXPECT_EQ(store.stats().refused, 1u) << c.what;
        EXPECT_EQ(store.get(c.published_as, kNow).status, 404) << c.what;
    }
}

TEST(LookupStore, ANewerRecordReplacesTheOldOneAndAnOlderOneIsRefused) {
    const auto k = key_of(1);
    LookupStore store;
    const auto client = IpAddr::v4(0x7f000001);
    EXPECT_EQ(store.publish(k.public_key(), signed_record(k, kNow), client, kNow).status, 204);
    // An equal signing time is not older, so a node may publish the record it already has there.
    EXPECT_EQ(store.publish(k.public_key(), signed_record(k, kNow), client, kNow).status, 204)
        << "the same again";
    const Bytes newer = signed_record(k, kNow + 1000);
    EXPECT_EQ(store.publish(k.public_key(), newer, client, kNow + 1000).status, 204);
    // Newer than the first record but older than the one held, kNow + 500 against kNow + 1000: the
    // comparison is with what is stored now.
    auto old = store.publish(k.public_key(), signed_record(k, kNow + 500), client, kNow + 1000);
    EXPECT_EQ(old.status, 409);
    EXPECT_EQ(old.reason(), "a newer record of this node is held");
    auto got = store.get(k.public_key(), kNow + 1000);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, newer);
    EXPECT_EQ(store.records(), 1u);
    // It goes once it expires.
    EXPECT_EQ(store.get(k.public_key(), kNow + 1000 + kLifetime + 1).status, 404);
    // The get above did the removal: it met the record 1 ms past its lifetime, counted from the
    // signing time, dropped it and gave its bytes back.
    EXPECT_EQ(store.records(), 0u);
    EXPECT_EQ(store.bytes(), 0u);
}

// One client publishing records of ever new nodes as fast as it can: its requests are cut by
// its rate, what it may hold by its quota, so memory stays bounded, and another node's record
// is still served.
TEST(LookupStore, AFloodFromOneClientIsBoundedAndHonestRecordsAreStillServed) {
    // The burst is larger than the quota, 40 requests against 32 records, so the flood fills its
    // quota within the burst and both limits show in the counts.
    LookupLimits limits;
    limits.per_client = 32;
    limits.requests_per_second = 10;
    limits.request_burst = 40;
    LookupStore store(limits);
    const auto honest = key_of(200);
    const auto honest_ip = IpAddr::v4(0xc0000201), flooder = IpAddr::v4(0xc0000202);
    // The rate runs on a steady clock handed in by the caller, apart from the wall time records
    // are judged by. It moves by hand here while kNow stands still, so no record expires during
    // the flood.
    auto t = LookupStore::Steady::time_point{} + 1h;
    // publish is given no steady time, so the rate has to be asked here, before it.
    ASSERT_TRUE(store.admit(honest_ip, t));
    const Bytes honest_record = signed_record(honest);
    ASSERT_EQ(store.publish(honest.public_key(), honest_record, honest_ip, kNow).status, 204);

    std::size_t admitted = 0, stored = 0, over_quota = 0;
    for (int i = 0; i < 3000; ++i) {
        t += 10ms;  // 100 requests a second, ten times the rate
        if (!store.admit(flooder, t)) continue;
        ++admitted;
        crypto::Seed seed{};
        // Two bytes of i make 3000 different nodes, the last from 2999 = 0x0bb7. The 0xf1 keeps
        // them apart from key_of, which leaves byte 2 zero, so the flood does not publish over the
        // honest node's record.
        seed[0] = static_cast<std::uint8_t>(i);
        seed[1] = static_cast<std::uint8_t>(i >> 8);
        seed[2] = 0xf1;
        const auto k = crypto::SecretKey::from_seed(seed);
        auto a = store.publish(k.public_key(), signed_record(k), flooder, kNow);
        if (a.status == 204) ++stored;
        if (a.status == 429) ++over_quota;
    }
    // 3000 steps of 10 ms are 30 s, so at most 40 + 300 requests pass, with 1 to spare: 341. At
    // least 2659 are then refused, well over the 2000 asked for below.
    EXPECT_LE(admitted, 40u + 10u * 30u + 1u) << "the rate: a burst of 40, then 10 a second for 30 s";
    EXPECT_GT(store.stats().rate_limited, 2000u);
    EXPECT_EQ(stored, 32u);
    // Past the first 32, what the rate lets through meets the quota. A full quota refuses new
    // nodes; it does not push out the client's older records.
    EXPECT_EQ(over_quota, admitted - 32u);
    // The flooder's 32 and the honest node's one: the quota goes by the client's address, so one
    // client's full quota takes nothing from another.
    EXPECT_EQ(store.records(), 33u);
    EXPECT_LE(store.bytes(), 33u * kMaxRecordSize);
    auto got = store.get(honest.public_key(), kNow);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, honest_record);
}

TEST(LookupStore, ClientsPastTheirBoundAreRefusedUntilAQuietOneMakesRoom) {
    LookupLimits limits;
    limits.max_clients = 2;
    limits.requests_per_second = 1;
    limits.request_burst = 2;
    LookupStore store(limits);
    auto t = LookupStore::Steady::time_point{} + 1h;
    // Each of the two spends 1 of its burst of 2. Both are below their full burst at t, so neither
    // may be forgotten to make room for a third.
    EXPECT_TRUE(store.admit(IpAddr::v4(1), t));
    EXPECT_TRUE(store.admit(IpAddr::v4(2), t));
    EXPECT_FALSE(store.admit(IpAddr::v4(3), t)) << "both known clients are busy";
    EXPECT_EQ(store.clients(), 2u);
    t += 5s;  // the first two are quiet again: one of them makes room
    // At 1 request a second, 5 s more than give back the one spent. A client with its full burst
    // can be forgotten without gaining anything by coming back as new, and the count stays at 2.
    EXPECT_TRUE(store.admit(IpAddr::v4(3), t));
    EXPECT_EQ(store.clients(), 2u);
}

TEST(LookupTarget, TheNodeIdIsReadFromTheLastSegmentOnly) {
    const auto id = key_of(3).public_key();
    const std::string hex = to_hex(id);
    EXPECT_EQ(lookup_target("/", id), "/quorvanet-lookup/v1/" + hex);
    EXPECT_EQ(lookup_target("/behind/a/proxy/", id), "/behind/a/proxy/quorvanet-lookup/v1/" + hex);
    EXPECT_EQ(lookup_target_id("/quorvanet-lookup/v1/" + hex), id);
    // What stands before the service's own path is passed over and the query is cut off, so the id
    // is still found behind a proxy's prefix.
    EXPECT_EQ(lookup_target_id("/behind/quorvanet-lookup/v1/" + hex + "?x=1"), id);
    // Two digits fewer or more put the id one byte off its length, and it is refused, not cut or
    // filled up to fit.
    EXPECT_FALSE(lookup_target_id("/quorvanet-lookup/v1/" + hex.substr(2)));
    EXPECT_FALSE(lookup_target_id("/quorvanet-lookup/v1/" + hex + "00"));
    EXPECT_FALSE(lookup_target_id("/relay"));
}

// The relay server with its lookup service on its own thread; the client's calls run there too.
struct Service {
    explicit Service(ServerOptions o = {}) {
        o.names = {"127.0.0.1"};
        server = std::make_unique<Server>(io.get_executor(), o);
        // Port 0 lets the system choose a free port. The choice is read back before the thread
        // starts, while nothing else touches the server.
        auto st = server->listen(*SocketAddr::parse("127.0.0.1:0"));
        EXPECT_TRUE(st) << st.error().joined();
        port = server->address().port;
        // The guard keeps run() from returning when there is nothing to do, so calls made later
        // still find the loop running.
        thread = std::thread([this] { io.run(); });
    }
    ~Service() {
        // The stop runs on the loop's thread, where the server's handlers run, and is posted while
        // the guard still holds the loop open. Then the guard goes, run() returns once the
        // remaining work is done, and the join comes before the members are destroyed: destroying
        // a joinable std::thread ends the program.
        asio::post(io, [this] { server->stop(); });
        guard.reset();
        thread.join();
    }
    RelayTarget target() const { return *parse_relay_url(fmt::format("http://127.0.0.1:{}/", port)); }
    Status publish(const Bytes& record) {
        // Blocks the test's thread until the coroutine has ended on the service's thread. Called
        // from that thread, it would wait for itself.
        return asio::co_spawn(io, lookup_publish(target(), record, nullptr, 10s), asio::use_future).get();
    }
    // The outer result says whether the exchange worked, the optional inside whether a record was
    // found, so callers check both.
    Result<std::optional<AddressRecord>> fetch(const crypto::PublicKey& id) {
        return asio::co_spawn(io, lookup_fetch(target(), id, nullptr, 10s), asio::use_future).get();
    }
    template <class F>
    auto call(F f) {
        // Runs f on the loop's thread, so the server's state is read without racing its handlers.
        // Capturing f by reference is enough, because get() waits here until it has run.
        return asio::co_spawn(
                   io, [&]() -> asio::awaitable<decltype(f())> { co_return f(); }, asio::use_future)
            .get();
    }

    // Declared before the guard and the server, and so destroyed after them: both are built on its
    // executor.
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::unique_ptr<Server> server;
    std::uint16_t port = 0;
    std::thread thread;
};

// A raw exchange: the answer's whole text, up to the server's close.
std::string raw_exchange(std::uint16_t port, std::string_view request) {
    // The socket's calls below block, so this context is not run; a socket needs one to be made.
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::error_code ec;
    // A write error is not looked at, because the server may answer and close before it has taken
    // the whole request, and that answer is still wanted. The reads below set ec anew.
    asio::write(s, asio::buffer(request.data(), request.size()), ec);
    std::string out;
    std::array<char, 4096> buf;
    for (;;) {
        auto n = s.read_some(asio::buffer(buf), ec);
        // The end of the stream arrives as an error too, so this is the normal way out. The loop
        // relies on the server closing the connection after its answer.
        if (ec) break;
        out.append(buf.data(), n);
    }
    return out;
}

TEST(LookupService, ANodePublishesItsRecordAndAnotherLooksItUp) {
    Service svc;
    const auto k = key_of(1);
    // The system clock and not kNow: no time is passed to the running service, which judges the
    // record's age itself.
    auto rec = record_for(k, system_clock()->wall_ms());
    auto wire = address_record_sign(rec, k);
    ASSERT_TRUE(wire);
    auto st = svc.publish(*wire);
    ASSERT_TRUE(st) << st.error().joined();
    auto got = svc.fetch(k.public_key());
    ASSERT_TRUE(got) << got.error().joined();
    ASSERT_TRUE(*got);
    EXPECT_EQ(**got, rec);
    // A node without a record is no error: the call succeeds and the optional is empty.
    auto unknown = svc.fetch(key_of(2).public_key());
    ASSERT_TRUE(unknown) << unknown.error().joined();
    EXPECT_FALSE(*unknown);
    // A stale record is refused with the service's reason.
    auto stale = address_record_sign(record_for(k, system_clock()->wall_ms() - kLifetime - 60'000), k);
    // Signing does not look at the age, so a stale record can be made here and the refusal is the
    // service's.
    ASSERT_TRUE(stale);
    auto refused = svc.publish(*stale);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().joined().find(
                  "the lookup service refused the record (400): the address record of "
                  "node " +
                  short_id(k.public_key()) + " has expired"),
              std::string::npos)
        << refused.error().joined();
}

TEST(LookupService, A1MiBPublicationIsRefusedBeforeItsBodyIsRead) {
    Service svc;
    const auto id = key_of(1).public_key();
    // The request stops after its headers: it announces 1 << 20 bytes and sends none. Getting the
    // answer shows that the announced length was enough, since a server waiting for the body would
    // not have sent it yet.
    const std::string answer = raw_exchange(
        svc.port, fmt::format("PUT /quorvanet-lookup/v1/{} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n",
                              to_hex(id), 1 << 20));
    EXPECT_EQ(answer.rfind("HTTP/1.1 413 Content Too Large\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("an address record is at most 1024 bytes, not 1048576"), std::string::npos)
        << answer;
    EXPECT_EQ(svc.call([&] { return svc.server->lookup().records(); }), 0u);
    // The relay protocol is still served beside it.
    const std::string relay = raw_exchange(svc.port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // A plain GET that asks for no upgrade gets 426, Upgrade Required.
    EXPECT_EQ(relay.rfind("HTTP/1.1 426", 0), 0u) << relay;
}

// A service that answers every lookup with one node's valid record: the client takes it for
// no other node.
TEST(LookupService, TheClientRefusesARecordOfAnotherNodeThanItAskedFor) {
    const auto served = key_of(1), asked = key_of(2);
    // Signed by its own node's key and at the present time, so the record is good in itself and
    // the id is all the client can object to.
    const auto wire = *address_record_sign(record_for(served, system_clock()->wall_ms()), served);
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    std::thread liar([&] {
        // These calls block on their own thread, so io is not run. The request is read once and
        // not looked at, since the answer is the same whichever node is asked for.
        asio::ip::tcp::socket s(io);
        acceptor.accept(s);
        std::array<char, 4096> buf;
        asio::error_code ec;
        (void)s.read_some(asio::buffer(buf), ec);
        const std::string head =
            fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", wire.size());
        asio::write(s, asio::buffer(head), ec);
        asio::write(s, asio::buffer(wire), ec);
    });
    asio::io_context client_io;
    auto target = *parse_relay_url(fmt::format("http://127.0.0.1:{}/", port));
    auto fut =
        asio::co_spawn(client_io, lookup_fetch(target, asked.public_key(), nullptr, 10s), asio::use_future);
    // The client runs on the test's thread. run() returns when the fetch has ended, so the future
    // is ready for the get() after the join.
    client_io.run();
    liar.join();
    auto got = fut.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().joined(),
              fmt::format("the lookup service's answer: the address record is node {}'s, not "
                          "node {}'s",
                          short_id(served.public_key()), short_id(asked.public_key())));
}

// A service that never answers: the client's limit ends the exchange.
TEST(LookupService, AServiceThatSaysNothingEndsAtTheLimit) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    auto target = *parse_relay_url(fmt::format("http://127.0.0.1:{}/", port));
    auto fut =
        asio::co_spawn(io, lookup_fetch(target, key_of(2).public_key(), nullptr, 300ms), asio::use_future);
    io.run();  // the connection is taken by the kernel's backlog and nothing answers
    // run() came back, so the client left no timer or read pending on io, and the future is ready.
    auto got = fut.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().joined(), "no answer in 300 ms");
}

}  // namespace
}  // namespace qv::relay
