/*
 * Checks the relay's wire format and its text parsers in memory, without a socket. Frames, built
 * by the encoders or byte by byte, go through read_all, which feeds a FrameReader in pieces and
 * collects what comes out, up to the first error. The proof tests sign a message made of relay
 * name and challenge, then vary one part at a time to see it refused. The remaining tests hand
 * HTTP heads, discovery datagrams and relay URLs to their parsers and compare the fields. No state
 * is shared between tests.
 */
#include "relay/protocol.hpp"

#include <gtest/gtest.h>

#include "crypto/ed25519.hpp"
#include "relay/client.hpp"

namespace qv::relay {
namespace {

// The reader doesn't check that an id is a valid key, so 32 equal bytes are enough to tell frames
// apart.
NodeId id_of(std::uint8_t b) {
    NodeId id{};
    id.fill(b);
    return id;
}

// Returns the frames read before the input ran out or an error came. An unfinished frame at the
// end is not reported, and `error` is left alone unless the reader fails.
std::vector<Frame> read_all(ByteView wire, std::size_t chunk, std::optional<Error>* error = nullptr) {
    FrameReader r;
    std::vector<Frame> out;
    while (true) {
        // next() has three answers: an error, an empty optional when more bytes are needed, or a
        // frame. Frames are drained before more input is fed.
        auto f = r.next();
        if (!f) {
            if (error) *error = f.error();
            return out;
        }
        if (*f) {
            out.push_back(std::move(**f));
            continue;
        }
        if (wire.empty()) return out;
        // feed() may take fewer bytes than it is offered, so the view moves on by what was used,
        // not by the size of the chunk.
        std::size_t used = r.feed(wire.first(std::min(chunk, wire.size())));
        wire = wire.subspan(used);
    }
}

TEST(RelayFrames, SameFramesWhateverTheSplit) {
    Bytes wire;
    Challenge ch{};
    ch.fill(7);
    encode_challenge(wire, ch);
    crypto::Signature sig{};
    sig.fill(9);
    encode_proof(wire, id_of(1), sig);
    encode_ready(wire);
    encode_packet(wire, FrameType::send, id_of(2), as_bytes("hello"));
    // A packet with no data is valid: its payload is just the 32-byte id.
    encode_packet(wire, FrameType::recv, id_of(3), {});
    encode_peer_gone(wire, id_of(4), GoneReason::not_connected);
    encode_keep_alive(wire);
    encode_close(wire, "bye");
    // A chunk of 1 splits every header and payload; a chunk of the whole size offers all eight
    // frames at once. The sizes between put the cuts everywhere else.
    for (std::size_t chunk = 1; chunk <= wire.size(); ++chunk) {
        auto frames = read_all(wire, chunk);
        ASSERT_EQ(frames.size(), 8u) << "chunk=" << chunk;
        EXPECT_EQ(frames[0].challenge.challenge, ch);
        EXPECT_EQ(frames[1].proof.key, id_of(1));
        EXPECT_EQ(frames[1].proof.signature, sig);
        EXPECT_EQ(frames[2].type, FrameType::ready);
        EXPECT_EQ(frames[3].type, FrameType::send);
        EXPECT_EQ(frames[3].packet.peer, id_of(2));
        EXPECT_EQ(as_chars(frames[3].packet.data), "hello");
        EXPECT_EQ(frames[4].type, FrameType::recv);
        EXPECT_TRUE(frames[4].packet.data.empty());
        EXPECT_EQ(frames[5].gone.peer, id_of(4));
        EXPECT_EQ(frames[6].type, FrameType::keep_alive);
        EXPECT_EQ(frames[7].close.reason, "bye");
    }
}

TEST(RelayFrames, LargestPacketPassesAndOneMoreByteIsRefused) {
    Bytes big(kMaxPacket, 0xab), wire;
    encode_packet(wire, FrameType::send, id_of(1), big);
    auto frames = read_all(wire, 4096);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].packet.data, big);

    // A header announcing one byte more is refused before any payload is held.
    Bytes over = {static_cast<std::uint8_t>(FrameType::send), 0, 0x01, 0x00, 0x20};
    // The length field 0x00010020 is 65568: the 32-byte id and 65536 bytes of data. The zeros
    // offer more than that, so a reader that stored the payload before checking the length would
    // show it in buffered().
    over.resize(over.size() + 100000, 0);
    FrameReader r;
    r.feed(over);
    EXPECT_LE(r.buffered(), kFrameHeader);
    auto f = r.next();
    ASSERT_FALSE(f);
    EXPECT_NE(f.error().root().find("over the bound"), std::string::npos) << f.error().root();
    // It stays failed.
    EXPECT_FALSE(r.next());
}

TEST(RelayFrames, ReaderHoldsAtMostOneFrame) {
    Bytes wire;
    // Each frame is 5 + 32 + 60000 = 60037 bytes, so the wire holds 600370, far more than the
    // reader may keep.
    for (int i = 0; i < 10; ++i) encode_packet(wire, FrameType::send, id_of(1), Bytes(60000, 1));
    FrameReader r;
    ByteView in = wire;
    std::size_t frames = 0;
    while (!in.empty()) {
        in = in.subspan(r.feed(in));
        EXPECT_LE(r.buffered(), kFrameHeader + kMaxPayload);
        // Emptying the reader after each feed makes room for the next frame; the outer loop relies
        // on it to get on.
        while (true) {
            auto f = r.next();
            ASSERT_TRUE(f);
            if (!*f) break;
            ++frames;
        }
    }
    EXPECT_EQ(frames, 10u);
}

TEST(RelayFrames, MalformedFramesNameTheFault) {
    struct Case {
        const char* what;
        Bytes wire;
        const char* error;
    };
    // A frame starts with its type byte and a four-byte length, highest byte first. The type 0xee
    // is 238, the number the message must name.
    const std::vector<Case> cases = {
        {"unknown type", {0xee, 0, 0, 0, 0}, "unknown frame type 238"},
        {"type zero", {0x00, 0, 0, 0, 0}, "unknown frame type 0"},
        {"short proof", {2, 0, 0, 0, 3, 1, 2, 3}, "proof frame of 3 bytes, expected 96"},
        {"ready with payload", {3, 0, 0, 0, 1, 0}, "ready frame of 1 bytes"},
        {"send without id", {4, 0, 0, 0, 2, 1, 2}, "send frame of 2 bytes, expected at least 32"},
        {"challenge of another version",
         [] {
             // The length 33 covers the version byte, here 9, and 32 zero bytes after it. The
             // resize counts the 5 header bytes too.
             Bytes b = {1, 0, 0, 0, 33, 9};
             b.resize(5 + 33, 0);
             return b;
         }(),
         "version 9"},
        {"peer-gone with unknown reason",
         [] {
             Bytes b = {6, 0, 0, 0, 33};
             b.resize(5 + 32, 0);
             // The reason is the last of the 33 payload bytes, after an id of 32 zeros.
             b.push_back(77);
             return b;
         }(),
         "unknown reason 77"},
        {"close over the bound",
         [] {
             // 0x0201 is 513. The payload is sent whole, so only its length can be at fault.
             Bytes b = {8, 0, 0, 0x02, 0x01};
             b.resize(5 + 513, 'x');
             return b;
         }(),
         "close frame of 513 bytes"},
    };
    for (auto& c : cases) {
        std::optional<Error> e;
        auto frames = read_all(c.wire, 1000, &e);
        // The faulty frame itself must not come out alongside the error.
        EXPECT_TRUE(frames.empty()) << c.what;
        ASSERT_TRUE(e) << c.what;
        EXPECT_NE(e->root().find(c.error), std::string::npos) << c.what << ": " << e->root();
    }
}

TEST(RelayFrames, CloseReasonIsCutOnACharacterBoundary) {
    std::string reason;
    for (int i = 0; i < 300; ++i) reason += "é";  // 2 bytes each
    // The single byte in front puts the character boundaries at odd offsets, 1, 3 and so on to 511
    // and 513. A plain cut at 512 bytes would split a character, so 511 of the 601 bytes remain.
    reason.insert(0, "x");
    Bytes wire;
    encode_close(wire, reason);
    auto frames = read_all(wire, 100);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].close.reason.size(), 511u);
    EXPECT_EQ(frames[0].close.reason, reason.substr(0, 511));
}

TEST(RelayProof, BoundToKeyRelayNameAndChallenge) {
    auto key = crypto::SecretKey::generate();
    auto other = crypto::SecretKey::generate();
    Challenge ch{}, ch2{};
    ch.fill(1);
    ch2.fill(2);
    const std::vector<std::string> names = {"relay.example.net", "10.0.0.1"};
    // Signer, claimed id, name and challenge can each be varied alone, while verification below
    // always uses `names` and `ch`.
    auto proof = [&](const crypto::SecretKey& signer, const NodeId& claimed, std::string_view name,
                     const Challenge& c) {
        return ProofFrame{claimed, signer.sign(proof_message(name, c))};
    };
    struct Case {
        const char* what;
        ProofFrame p;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"good", proof(key, key.public_key(), "relay.example.net", ch), true},
        {"good, second name", proof(key, key.public_key(), "10.0.0.1", ch), true},
        {"another node's key", proof(other, key.public_key(), "relay.example.net", ch), false},
        {"another relay", proof(key, key.public_key(), "evil.example.net", ch), false},
        {"another session", proof(key, key.public_key(), "relay.example.net", ch2), false},
    };
    // A proof holds if it was signed for one of the relay's names; it need not be the first.
    for (auto& c : cases) EXPECT_EQ(verify_proof(c.p, names, ch).has_value(), c.ok) << c.what;
    // The identity is no key.
    NodeId identity{};
    // A first byte of 1 and zeros after it encode the neutral point of Ed25519. The expected error
    // is about the key, not about the empty signature.
    identity[0] = 1;
    auto bad = verify_proof(ProofFrame{identity, {}}, names, ch);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().root().find("prime-order"), std::string::npos);
}

// The name is lower case, without port or brackets. A bare IPv6 address keeps its last group,
// which must not be taken for a port.
TEST(RelayProof, NameOfHost) {
    EXPECT_EQ(relay_name_of_host("Relay.Example.NET"), "relay.example.net");
    EXPECT_EQ(relay_name_of_host("relay.example.net:8443"), "relay.example.net");
    EXPECT_EQ(relay_name_of_host("[fd00::1]"), "fd00::1");
    EXPECT_EQ(relay_name_of_host("[fd00::1]:443"), "fd00::1");
    EXPECT_EQ(relay_name_of_host("fd00::1"), "fd00::1");
}

TEST(RelayUpgrade, Requests) {
    struct Case {
        const char* what;
        std::string head;
        int status;  // 0: accepted
    };
    const std::string ok = upgrade_request("/relay", "r.example:80");
    const std::vector<Case> cases = {
        {"ours", ok, 0},
        {"tokens in lists, any case",
         "GET / HTTP/1.1\r\nhost: x\r\nconnection: keep-alive, UPGRADE\r\nupgrade: h2c, Quorvanet-Relay-1\r\n\r\n",
         0},
        {"a browser", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 426},
        {"another upgrade", "GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", 426},
        {"POST", "POST / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: quorvanet-relay-1\r\n\r\n", 405},
        {"HTTP/1.0", "GET / HTTP/1.0\r\nConnection: Upgrade\r\nUpgrade: quorvanet-relay-1\r\n\r\n", 400},
        {"no target", "GET HTTP/1.1\r\n\r\n", 400},
        {"field without colon", "GET / HTTP/1.1\r\nbogus\r\n\r\n", 400},
        {"control in target",
         "GET /\x01 HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: quorvanet-relay-1\r\n\r\n", 400},
    };
    // A refusal is checked down to its HTTP status, since a wrong method, a missing upgrade and a
    // malformed head each get a different one.
    for (auto& c : cases) {
        auto r = parse_upgrade_request(c.head);
        if (c.status == 0) {
            EXPECT_TRUE(r) << c.what;
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().status, c.status) << c.what;
        }
    }
    auto r = parse_upgrade_request(ok);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->path, "/relay");
    EXPECT_EQ(r->host, "r.example:80");
    // Too many fields.
    std::string many = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 100; ++i) many += "X: y\r\n";
    // The blank line completes the head, so the number of fields is the only thing wrong with it.
    EXPECT_FALSE(parse_upgrade_request(many + "\r\n"));
}

TEST(RelayUpgrade, Responses) {
    EXPECT_TRUE(check_upgrade_response(upgrade_response()));
    auto refused = check_upgrade_response(refusal_response({503, "the relay is full"}));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().root().find("503"), std::string::npos);
    // Status 101 is not enough: the answer must also switch to the relay's own protocol.
    EXPECT_FALSE(check_upgrade_response("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"));
    // The length includes the blank line, 3 + 4 = 7, and leaves out what follows it.
    EXPECT_EQ(http_head_length("abc\r\n\r\nrest"), 7u);
    EXPECT_EQ(http_head_length("abc\r\n"), std::nullopt);
}

TEST(RelayDiscovery, AnswerMatchesItsRequest) {
    Nonce n{}, other{};
    n.fill(5);
    other.fill(6);
    auto req = discovery_request(n);
    EXPECT_EQ(req.size(), kDiscoveryRequestSize);
    EXPECT_EQ(parse_discovery_request(req), n);
    Bytes short_req(req.begin(), req.end() - 1);
    EXPECT_EQ(parse_discovery_request(short_req), std::nullopt);
    for (auto text : {"203.0.113.7:40000", "[2001:db8::5]:1"}) {
        auto a = *SocketAddr::parse(text);
        auto ans = discovery_response(n, a);
        EXPECT_LE(ans.size(), req.size()) << "no amplification";
        EXPECT_EQ(parse_discovery_response(ans, n), a) << text;
        // The nonce ties an answer to its request, so an answer to some other request is ignored.
        EXPECT_EQ(parse_discovery_response(ans, other), std::nullopt) << text;
        EXPECT_EQ(parse_discovery_request(ans), std::nullopt);
    }
}

// The fragment is dropped and the query kept. The Host header leaves out the scheme's default port
// but keeps 8080, and only there does an IPv6 address wear its brackets.
TEST(RelayUrl, Targets) {
    auto t = parse_relay_url("https://Relay.Example.net/r?x=1#frag");
    ASSERT_TRUE(t) << t.error().joined();
    EXPECT_TRUE(t->tls);
    EXPECT_EQ(t->port, 443);
    EXPECT_EQ(t->host, "relay.example.net");
    EXPECT_EQ(t->host_header, "relay.example.net");
    EXPECT_EQ(t->target, "/r?x=1");
    EXPECT_EQ(t->name, "relay.example.net");
    t = parse_relay_url("http://[fd00::1]:8080");
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->tls);
    EXPECT_EQ(t->host, "fd00::1");
    EXPECT_EQ(t->host_header, "[fd00::1]:8080");
    EXPECT_EQ(t->target, "/");
    EXPECT_EQ(t->name, "fd00::1");
    auto bad = parse_relay_url("ftp://relay.example.net/");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().root().find("http or https"), std::string::npos);
    EXPECT_FALSE(parse_relay_url("relay.example.net"));
}

}  // namespace
}  // namespace qv::relay
