// Asking a router for a set, against a server that speaks the blob transfer wrongly on purpose,
// between two endpoints on loopback.

#include "daemon/sets/ask.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "blobs/blobs.hpp"
#include "crypto/blake3.hpp"
#include "daemon/support/sets.hpp"
#include "daemon/support/stderr_capture.hpp"

namespace qv::daemon::sets {
namespace {

using namespace test;

// What the server writes after the request, and whether it then ends its side.
struct Script {
    // Written in one call once the request has been read. When empty, the asker sees just the
    // stream's end, or nothing at all if finish is false too.
    std::string bytes;
    // False leaves the stream open with no end to read, so the asker must either decide from the
    // bytes it has or run into its time limit.
    bool finish = true;
};

// Shared by the server's coroutines and the test, which resets it before each case. closed stays
// empty until the connection has ended, so the test can poll it.
struct Seen {
    std::optional<p2p::CloseReason> closed;
    std::size_t requests = 0;
};

// Encodes n as the eight little-endian bytes that go ahead of the content: the lowest byte is
// taken first, then n moves down by eight bits. 4400001 is 0x432381 and gives 81 23 43 followed by
// five zero bytes.
std::string size_le(std::uint64_t n) {
    std::string out(8, '\0');
    for (auto& c : out) {
        c = static_cast<char>(n & 0xff);
        n >>= 8;
    }
    return out;
}

// Hashes the raw bytes whether or not they form a canonical set, so a case can ask for bad content
// by its true hash and get past the hash check.
SetHash hash_of(const std::string& s) {
    return crypto::blake3(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// 100,000 IPv6 prefixes of 44 bytes of canonical text each: exactly the bound.
std::string largest_set_text() {
    std::string out;
    out.reserve(kSetSizeBound);
    // Each line is 39 characters of address, 4 of "/124" and a newline, so 100,000 lines make
    // 4,400,000 bytes. Starting at 0x1000 keeps both groups four digits wide, and the shift by 4
    // clears the host bits of a /124. The lines are distinct and ascending: i = 255 ends in
    // 1000:1ff0 and i = 256 in 1001:1000.
    for (unsigned i = 0; i < 100000; ++i)
        out += fmt::format("ffff:ffff:ffff:ffff:ffff:ffff:{:04x}:{:04x}/124\n", 0x1000 + (i >> 8),
                           0x1000 + ((i & 0xff) << 4));
    return out;
}

// Serves one stream of one connection, then waits for the close. The shared pointers are taken by
// value so that the detached coroutine keeps what it uses alive by itself.
asio::awaitable<void> hostile_connection(std::shared_ptr<p2p::Connection> c, std::shared_ptr<Script> script,
                                         std::shared_ptr<Seen> seen) {
    auto s = co_await c->accept_stream();
    if (s) {
        std::array<std::uint8_t, blobs::kRequestSize> request{};
        std::size_t got = 0;
        // A read may return part of the request, so the loop gathers until the buffer is full. An
        // error or a zero-byte read ends it early, and the scripted answer is sent all the same.
        while (got < request.size()) {
            auto n = co_await (*s)->read(std::span(request).subspan(got));
            if (!n || *n == 0) break;
            got += *n;
        }
        ++seen->requests;
        // A copy, because the write can suspend and the test assigns the next case's script to the
        // shared object; the buffer must neither change nor go away meanwhile.
        const std::string bytes = script->bytes;
        (void)co_await (*s)->write(
            ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        if (script->finish) (void)(*s)->finish();
    }
    // s is still in scope here, so a stream left unfinished stays open while this waits. The
    // reason and code the asker closed with end up in seen.
    seen->closed = co_await c->closed();
}

// Gives each connection its own coroutine, so one that is still waiting for its close does not
// hold up the next case. The loop ends when accept yields no connection.
asio::awaitable<void> hostile_loop(std::shared_ptr<p2p::Endpoint> ep, std::shared_ptr<Script> script,
                                   std::shared_ptr<Seen> seen) {
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto in = co_await ep->accept();
        if (!in) co_return;
        asio::co_spawn(ex, hostile_connection(in->connection, script, seen), asio::detached);
    }
}

TEST(SetsAsk, OutcomesOfHostileAnswers) {
    const access::Set office = RealSet("office", {"10.1.0.0/16", "10.2.0.0/16"});
    const std::string text = text_of(office);
    const std::string largest = largest_set_text();
    ASSERT_EQ(largest.size(), kSetSizeBound);
    // The prefixes of office in the wrong order. Asked for by the hash of this very text, it
    // passes the hash check and can fail on its form alone.
    const std::string unsorted = "10.2.0.0/16\n10.1.0.0/16\n";
    struct Case {
        std::string name;
        Script script;
        SetHash hash;
        std::string outcome;  // empty: delivered
        std::string debug;    // a record that must be there
    };
    // An empty answer and a torn size share the outcome "not held", and the debug record tells
    // them apart. The size over the bound comes with neither content nor an end, so the refusal
    // has to rest on the size alone. Extra bytes follow a complete, correctly hashed set and still
    // spoil the answer.
    const std::vector<Case> cases = {
        {"no such hash",
         {"", true},
         office.hash,
         "not held",
         "no set by that hash: the answer ended before the size"},
        {"too big",
         {size_le(kSetSizeBound + 1), false},
         office.hash,
         "refused: 4400001 bytes, more than a set's canonical form can be (4400000)",
         ""},
        {"exactly the bound", {size_le(kSetSizeBound) + largest, true}, hash_of(largest), "", ""},
        {"a wrong hash",
         {size_le(text.size()) + text, true},
         hash_of(unsorted),
         "refused: the content does not hash to " + to_hex(hash_of(unsorted)),
         ""},
        {"not canonical",
         {size_le(unsorted.size()) + unsorted, true},
         hash_of(unsorted),
         "refused: not a set's canonical form",
         ""},
        {"extra bytes",
         {size_le(text.size()) + text + "x", true},
         office.hash,
         "unreachable: more bytes came after the content",
         ""},
        {"no end", {size_le(text.size()) + text, false}, office.hash, "unreachable: timed out", ""},
        {"silence", {"", false}, office.hash, "unreachable: timed out", ""},
        {"a torn size", {"\x05\x00", true}, office.hash, "not held", "ended inside the size"},
        {"the set", {size_le(text.size()) + text, true}, office.hash, "", ""},
    };
    const AskLimits limits{std::chrono::seconds(10), std::chrono::milliseconds(400)};
    // A whole set takes its time under a sanitizer: only the cases that wait for the limit get
    // the short one.
    const AskLimits whole{std::chrono::seconds(10), std::chrono::seconds(30)};
    run_async([&](asio::io_context& io) -> asio::awaitable<void> {
        auto asker = blobs_endpoint(io, 1);
        auto server = blobs_endpoint(io, 2);
        // Offers just the label "other/1", so an ask for sets reaches a live node that does not
        // speak the protocol.
        auto other = loopback_endpoint(io, 3, {"other/1"});
        asker->address_book().set(addr_of(*server));
        asker->address_book().set(addr_of(*other));
        // One object of each kind serves the whole run. The server loop holds these same pointers,
        // so a case must assign through them; replacing the pointers would leave the server on the
        // old script.
        auto script = std::make_shared<Script>();
        auto seen = std::make_shared<Seen>();
        asio::co_spawn(io, hostile_loop(server, script, seen), asio::detached);
        for (const auto& c : cases) {
            *script = c.script;
            *seen = Seen{};
            // Made anew for each case, so a record found below cannot come from an earlier one.
            testing::CapturedLog log("quorvanetd::blobs=debug");
            const bool waits = c.outcome == "unreachable: timed out";
            auto got = co_await sets_ask(*asker, server->id(), c.hash, waits ? limits : whole);
            const auto records = log.text();
            if (c.outcome.empty()) {
                EXPECT_TRUE(got) << c.name << ": " << (got ? "" : ask_outcome_text(got.error()));
                // The ASSERT macros leave by a plain return, which a coroutine cannot contain. An
                // EXPECT followed by an if guards the dereference instead, here and below.
                if (got) {
                    EXPECT_EQ(got->hash, c.hash) << c.name;
                }
            } else {
                EXPECT_FALSE(got) << c.name;
                if (!got) {
                    EXPECT_EQ(ask_outcome_text(got.error()), c.outcome) << c.name;
                }
            }
            if (!c.debug.empty()) {
                EXPECT_NE(records.find(c.debug), std::string::npos) << c.name << "\n" << records;
            }
            // The asker closes with 0 "done" however the fetch ended.
            for (int i = 0; i < 100 && !seen->closed; ++i)
                co_await p2p::testing::sleep_for(std::chrono::milliseconds(10));
            // The close reaches the server's side some time after the ask has returned, hence the
            // polling above: 100 waits of 10 ms, about a second, before this counts as a failure.
            EXPECT_TRUE(seen->closed) << c.name;
            if (seen->closed) {
                EXPECT_EQ(seen->closed->code, 0u) << c.name;
                EXPECT_EQ(seen->closed->reason, "done") << c.name;
            }
        }
        // A node that does not take the label.
        auto refused = co_await sets_ask(*asker, other->id(), office.hash, limits);
        EXPECT_FALSE(refused);
        if (!refused) {
            EXPECT_EQ(ask_outcome_text(refused.error()), "does not serve sets");
        }
        // A node that is not there.
        server->close();
        // The address book still has the closed server's address, so the ask has somewhere to dial
        // and fails by getting no answer. Both limits are 500 ms to keep that short.
        auto gone =
            co_await sets_ask(*asker, server->id(), office.hash,
                              AskLimits{std::chrono::milliseconds(500), std::chrono::milliseconds(500)});
        EXPECT_FALSE(gone);
        if (!gone) {
            // rfind from position 0 matches a prefix only. The rest of the text depends on how the
            // attempt failed, so it is left open.
            EXPECT_EQ(ask_outcome_text(gone.error()).rfind("unreachable: ", 0), 0u);
        }
        asker->close();
        other->close();
    });
}

}  // namespace
}  // namespace qv::daemon::sets
