// The endpoint: sockets, the connection-id table, dials and the accept queue, and its public
// handle. The connection's and stream's handles are in connection.cpp.

#include "p2p/endpoint.hpp"

#include <algorithm>
#include <cstring>

#include <gnutls/crypto.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/mix.hpp"
#include "base/text.hpp"
#include "crypto/blake3.hpp"
#include "p2p/detail/impl.hpp"
#include "p2p/socket_addr.hpp"
#include "relay/client.hpp"
#include "relay/stream.hpp"

namespace qv::p2p {

using detail::ConnImpl;
using detail::EndpointImpl;
using detail::StreamImpl;

// ---- value types ----

std::string_view congestion_name(CongestionControl c) {
    switch (c) {
    case CongestionControl::reno: return "newreno";
    case CongestionControl::cubic: return "cubic";
    case CongestionControl::bbr: return "bbr";
    case CongestionControl::bbr2: return "bbr2";
    case CongestionControl::none: return "none";
    }
    return "cubic";
}

CongestionControl applied_congestion(CongestionControl requested) {
    return requested == CongestionControl::none ? CongestionControl::cubic : requested;
}

std::string CloseReason::text() const {
    switch (kind) {
    case Kind::application:
        return reason.empty() ? fmt::format("code {}", code) : fmt::format("{} (code {})", reason, code);
    case Kind::transport:
        return reason.empty() ? fmt::format("transport error 0x{:x}", code)
                              : fmt::format("transport error 0x{:x}: {}", code, reason);
    case Kind::timed_out: return "timed out";
    case Kind::reset: return "reset by the peer";
    case Kind::endpoint_closed: return "the endpoint is closed";
    }
    return "closed";
}

std::string_view datagram_error_text(DatagramError e) {
    switch (e) {
    case DatagramError::unsupported_by_peer: return "datagrams not supported by peer";
    case DatagramError::disabled: return "datagram support disabled";
    case DatagramError::too_large: return "datagram too large";
    case DatagramError::connection_lost: return "connection lost";
    }
    return "connection lost";
}

std::string node_addr_text(const NodeAddr& a) {
    std::string direct;
    for (auto& d : a.direct) {
        if (!direct.empty()) direct += ", ";
        direct += socket_addr_text(d);
    }
    return fmt::format("NodeAddr {{ id: {}, relay_url: {}, direct: [{}] }}", to_hex(a.id),
                       a.relay_url ? fmt::format("Some(\"{}\")", escape_controls(*a.relay_url)) : "None",
                       direct);
}

std::vector<std::string> default_relays() { return {}; }

Result<std::shared_ptr<relay::TlsClientCredentials>> relay_roots(
    const std::vector<std::string>& extra_ca_files) {
    return relay::TlsClientCredentials::load(extra_ca_files);
}

// ---- address book ----

void AddressBook::set(const NodeAddr& addr) {
    std::lock_guard lock(mutex_);
    entries_[addr.id] = addr;
}

void AddressBook::add_direct(const NodeId& id, std::span<const SocketAddr> direct) {
    std::lock_guard lock(mutex_);
    auto& e = entries_[id];
    e.id = id;
    for (auto& a : direct)
        if (std::find(e.direct.begin(), e.direct.end(), a) == e.direct.end()) e.direct.push_back(a);
}

void AddressBook::remove(const NodeId& id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
}

std::optional<NodeAddr> AddressBook::get(const NodeId& id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

// ---- endpoint internals ----

namespace detail {

EndpointImpl::EndpointImpl(asio::any_io_executor e, EndpointConfig c) : ex(std::move(e)), cfg(std::move(c)) {
    id = cfg.secret_key.public_key();
}

Status EndpointImpl::start() {
    QV_TRY(tls, TlsIdentity::create(cfg.secret_key));
    if (int rv = gnutls_rnd(GNUTLS_RND_KEY, token_secret.data(), token_secret.size()); rv != 0)
        return fail("drawing the address-token key: {}", gnutls_strerror(rv));
    auto seed = cfg.secret_key.seed();
    reset_secret = crypto::blake3_derive_key("quorvanet p2p stateless reset v1", seed);
    gnutls_memset(seed.data(), 0, seed.size());
    std::vector<SocketAddr> binds = cfg.bind;
    if (binds.empty()) {
        binds.emplace_back(asio::ip::address_v4::any(), cfg.port);
        binds.emplace_back(asio::ip::address_v6::any(), cfg.port);
    }
    for (auto& b : binds) {
        auto s = UdpSocket::open(ex, b, cfg.mark);
        if (!s) {
            // A host without IPv6 still gets its IPv4 socket when both were only defaults.
            if (cfg.bind.empty() && b.address().is_v6() && !sockets.empty()) continue;
            return std::unexpected(std::move(s).error());
        }
        sockets.push_back(std::move(*s));
    }
    for (auto& s : sockets) receive_loop(s.get());
    auto urls = relay_cfg.relays.value_or(default_relays());
    if (!urls.empty()) {
        for (auto& u : urls) QV_TRY_VOID(relay::parse_relay_url(u));
        relays = std::make_unique<RelayPaths>(*this, std::move(urls));
        relays->start();
    }
    // After the relays: the publisher may run at once, and it follows their changes.
    if (!lookup_cfg.urls.empty() || lookup_cfg.mdns) {
        lookups = std::make_unique<Lookups>(*this, lookup_cfg);
        QV_TRY_VOID(lookups->start());
    }
    return {};
}

void EndpointImpl::receive_loop(UdpSocket* s) {
    s->socket().async_wait(asio::ip::udp::socket::wait_read, [self = shared_from_this(),
                                                              s](const asio::error_code& ec) {
        if (ec || self->closed) return;
        std::vector<std::shared_ptr<ConnImpl>> touched;
        for (int round = 0; round < 8; ++round) {
            std::size_t n = s->receive(self->slots);
            if (n == 0) break;
            for (std::size_t i = 0; i < n; ++i) {
                auto& slot = self->slots[i];
                const std::uint8_t* d = s->slot_data(i);
                std::size_t seg = slot.segment ? slot.segment : slot.len;
                for (std::size_t off = 0; off < slot.len; off += seg) {
                    self->on_datagram(s, d + off, std::min(seg, slot.len - off),
                                      reinterpret_cast<const sockaddr*>(&slot.from),
                                      slot.from.ss_family == AF_INET ? sizeof(sockaddr_in)
                                                                     : sizeof(sockaddr_in6),
                                      touched);
                }
            }
            // Deliver what this batch brought before reading the next one.
            for (auto& c : touched) c->after_read();
            touched.clear();
            if (n < UdpSocket::kBatch) break;
        }
        if (!self->closed) self->receive_loop(s);
    });
}

void EndpointImpl::on_datagram(UdpSocket* s, const std::uint8_t* data, std::size_t len, const sockaddr* from,
                               socklen_t fromlen, std::vector<std::shared_ptr<ConnImpl>>& touched) {
    if (detail::is_path_probe(data, len)) {
        on_path_probe(s, data, len, from, fromlen);
        return;
    }
    if (relays && len > 0) {
        // Neither is QUIC.
        if (is_punch_message(data, len)) {
            relays->on_direct_punch(s, data, len, from_sockaddr(from));
            return;
        }
        if (len == relay::kDiscoveryResponseSize && data[0] == 'Q' &&
            relays->take_discovery(s, data, len, from_sockaddr(from)))
            return;
    }
    ngtcp2_version_cid vc;
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
    if (rv != 0) {
        ++dropped;  // not QUIC, or a version we do not speak
        return;
    }
    auto it = by_cid.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
    std::shared_ptr<ConnImpl> c;
    auto addr = from_sockaddr(from);
    if (it != by_cid.end()) {
        c = it->second;
    } else {
        if (vc.version == 0 && !closed) {  // short header of an unknown connection
            // Perhaps a peer's stateless reset: its connection checks the token and the path.
            if (len > NGTCP2_STATELESS_RESET_TOKENLEN) {
                auto t =
                    by_reset_token.find(std::string_view(reinterpret_cast<const char*>(
                                                             data + len - NGTCP2_STATELESS_RESET_TOKENLEN),
                                                         NGTCP2_STATELESS_RESET_TOKENLEN));
                if (t != by_reset_token.end()) {
                    if (auto rc = t->second.lock(); rc && rc->sock == s) {
                        rc->on_packet(data, len, from, fromlen);
                        if (std::find(touched.begin(), touched.end(), rc) == touched.end())
                            touched.push_back(rc);
                        return;
                    }
                }
            }
            send_stateless_reset(s, vc, len, from, fromlen);
            ++dropped;
            return;
        }
        if (closed) {
            ++dropped;
            return;
        }
        ngtcp2_pkt_hd hd;
        if (ngtcp2_accept(&hd, data, len) != 0) {
            ++dropped;
            return;
        }
        // A forged first packet must cost little: check its protection before any state.
        std::size_t payload = 0;
        if (!first_packet_protection_ok(data, len, hd, scratch, &payload)) {
            ++dropped;
            return;
        }
        ngtcp2_cid odcid;
        bool proven = false;
        if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
            if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, token_secret.data(),
                                                 token_secret.size(), hd.version, from, fromlen, &hd.dcid,
                                                 kRetryTokenLife, clock->now()) != 0) {
                ++dropped;  // forged, expired or from another address
                return;
            }
            proven = true;
        }
        if (!proven && handshaking >= retry_threshold) {
            send_retry(s, hd, from, fromlen);
            return;
        }
        // Under load the hook sees only addresses a Retry token proved, once per dial.
        if (cfg.hooks) {
            if (auto no = cfg.hooks->before_handshake(addr)) {
                ++dropped;
                return;
            }
        }
        if (handshaking >= max_half_open) evict_half_open();
        c = std::make_shared<ConnImpl>(shared_from_this(), s, true);
        if (!c->init_server(hd, addr, accepted_transport(std::span(scratch).subspan(payload)),
                            proven ? &odcid : nullptr)) {
            c->destroy();
            ++dropped;
            return;
        }
        ++handshaking;
        half_open.push_back(c);
        if (half_open.size() > 2 * max_half_open) prune_half_open();
    }
    if (c->sock != s) {
        ++dropped;
        return;
    }
    c->on_packet(data, len, from, fromlen);
    if (touched.empty() || touched.back() != c) {
        if (std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(c);
    }
}

TransportSettings EndpointImpl::accepted_transport(std::span<const std::uint8_t> payload) const {
    TransportSettings t = cfg.transport;
    if (cfg.label_congestion.empty()) return t;
    // The handshake selects the first offered label that this endpoint accepts.
    for (const auto& offered : first_packet_alpns(payload)) {
        if (std::find(cfg.alpns.begin(), cfg.alpns.end(), offered) == cfg.alpns.end()) continue;
        for (const auto& [label, cc] : cfg.label_congestion)
            if (label == offered) t.congestion = cc;
        break;
    }
    return t;
}

// Answers a first packet with a Retry: the dialler comes back with a token that proves it
// receives at its address. Nothing is kept.
void EndpointImpl::send_retry(UdpSocket* s, const ngtcp2_pkt_hd& hd, const sockaddr* to, socklen_t tolen) {
    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
    std::array<std::uint8_t, 256> pkt;
    ngtcp2_ssize tlen = -1, n = -1;
    if (gnutls_rnd(GNUTLS_RND_NONCE, scid.data, scid.datalen) == 0)
        tlen = ngtcp2_crypto_generate_retry_token(token.data(), token_secret.data(), token_secret.size(),
                                                  hd.version, to, tolen, &scid, &hd.dcid, clock->now());
    if (tlen > 0)
        n = ngtcp2_crypto_write_retry(pkt.data(), pkt.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                      token.data(), static_cast<std::size_t>(tlen));
    if (n <= 0) {
        ++dropped;
        return;
    }
    ++retries_sent;
    s->send(to, tolen, pkt.data(), static_cast<std::size_t>(n), 0);
}

// Tells the sender of a packet for a connection this node does not know (it restarted, or
// dropped the connection's state) that the connection is gone. The reset is shorter than the
// packet that caused it, so two endpoints cannot keep answering each other's resets; packets
// too short to allow that get nothing.
void EndpointImpl::send_stateless_reset(UdpSocket* s, const ngtcp2_version_cid& vc, std::size_t len,
                                        const sockaddr* to, socklen_t tolen) {
    constexpr std::size_t kMinTrigger = 43, kMaxReset = 64;
    if (len < kMinTrigger || vc.dcidlen != kCidLen) return;
    ngtcp2_cid cid;
    ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
    std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
    if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), reset_secret.data(), reset_secret.size(),
                                                     &cid) != 0)
        return;
    std::array<std::uint8_t, kMaxReset> rand, pkt;
    const std::size_t size = std::min(len - 1, kMaxReset);
    if (gnutls_rnd(GNUTLS_RND_NONCE, rand.data(), rand.size()) != 0) return;
    auto n =
        ngtcp2_pkt_write_stateless_reset(pkt.data(), size, token.data(), rand.data(), size - token.size());
    if (n <= 0) return;
    ++resets_sent;
    s->send(to, tolen, pkt.data(), static_cast<std::size_t>(n), 0);
}

void EndpointImpl::prune_half_open() {
    std::erase_if(half_open, [](const std::weak_ptr<ConnImpl>& w) {
        auto c = w.lock();
        return !c || c->state != ConnImpl::State::handshaking;
    });
}

// Makes room for one more handshake: the oldest one whose address is unproven goes, or else
// the oldest of all, silently (a spoofed dialler would not hear a close).
void EndpointImpl::evict_half_open() {
    prune_half_open();
    auto it = std::find_if(half_open.begin(), half_open.end(),
                           [](const std::weak_ptr<ConnImpl>& w) { return !w.lock()->validated; });
    if (it == half_open.end()) it = half_open.begin();
    if (it == half_open.end()) return;
    auto victim = it->lock();
    half_open.erase(it);
    ++evicted;
    victim->destroy();
}

void EndpointImpl::run_due_timers() {
    std::vector<std::shared_ptr<ConnImpl>> all;
    for (auto& [k, c] : by_cid)
        if (std::find(all.begin(), all.end(), c) == all.end()) all.push_back(c);
    const std::uint64_t t = clock->now();
    for (auto& c : all) {
        if (c->deadline > t) continue;
        c->deadline = UINT64_MAX;
        c->on_timer();
    }
}

void EndpointImpl::register_cid(const CidKey& cid, const std::shared_ptr<ConnImpl>& c) { by_cid[cid] = c; }

void EndpointImpl::unregister_cid(const CidKey& cid) { by_cid.erase(cid); }

namespace {

std::uint64_t cid_hash_seed() {
    static const std::uint64_t seed = [] {
        std::uint64_t s = 0x9e3779b97f4a7c15ULL;
        (void)gnutls_rnd(GNUTLS_RND_NONCE, &s, sizeof s);
        return s;
    }();
    return seed;
}

}  // namespace

// Ids and tokens are at most 20 bytes. From 8 bytes on, the first and the last 8 (and, past
// 16, the 8 after the first) cover them in fixed-size loads; shorter ones are padded.
std::size_t CidHash::operator()(std::string_view k) const noexcept {
    const char* p = k.data();
    const std::size_t n = k.size();
    std::uint64_t a = 0, b = 0, c = 0;
    if (n >= 8) {
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + n - 8, 8);
        if (n > 16) std::memcpy(&c, p + 8, 8);
    } else if (n != 0) {
        std::memcpy(&a, p, n);
    }
    return mix64(mix64(a ^ cid_hash_seed()) ^ b) ^ mix64(c + n);
}

// A relayed path's socket: the IPv4 one where there is one, as most NATs map IPv4 and hole
// punching moves the path to the mapping of this socket.
UdpSocket* EndpointImpl::relay_socket() {
    for (auto& s : sockets)
        if (s->local().address().is_v4()) return s.get();
    return sockets.empty() ? nullptr : sockets.front().get();
}

UdpSocket* EndpointImpl::socket_for(const SocketAddr& to) {
    for (auto& s : sockets)
        if (s->local().address().is_v4() == to.address().is_v4()) return s.get();
    return nullptr;
}

// Connections that closed while they waited are neither handed out nor counted.
void EndpointImpl::drop_dead_accepted() {
    std::erase_if(accepted,
                  [](const std::shared_ptr<Connection>& h) { return h->close_reason().has_value(); });
}

void EndpointImpl::admit(const std::shared_ptr<ConnImpl>& c) {
    if (handshaking > 0) --handshaking;
    auto handle = std::make_shared<Connection>(c);
    c->handle = handle;
    if (cfg.hooks) {
        HandshakeInfo info{c->remote_id, c->alpn, c->remote};
        if (auto no = cfg.hooks->after_handshake(info, handle)) {
            c->close_app(no->code, no->reason);
            return;
        }
    }
    if (c->state != ConnImpl::State::up) return;
    drop_dead_accepted();
    if (accepted.size() >= 256) {  // nobody accepts: do not hold connections without end
        c->close_app(0, "busy");
        return;
    }
    accepted.push_back(std::move(handle));
    accept_sig.notify_all();
}

}  // namespace detail

// ---- Endpoint ----

Endpoint::Endpoint(std::shared_ptr<EndpointImpl> impl) : impl_(std::move(impl)) {}

Endpoint::~Endpoint() { close(); }

Result<std::shared_ptr<Endpoint>> Endpoint::bind(asio::any_io_executor ex, EndpointConfig config,
                                                 RelayConfig relays, LookupConfig lookups) {
    auto impl = std::make_shared<EndpointImpl>(ex, std::move(config));
    impl->relay_cfg = std::move(relays);
    impl->lookup_cfg = std::move(lookups);
    QV_TRY_VOID(with_context(impl->start(), "binding the peer-to-peer endpoint"));
    return std::make_shared<Endpoint>(impl);
}

const NodeId& Endpoint::id() const { return impl_->id; }

std::vector<SocketAddr> Endpoint::bound_sockets() const {
    std::vector<SocketAddr> out;
    for (auto& s : impl_->sockets) out.push_back(s->local());
    return out;
}

AddressBook& Endpoint::address_book() { return impl_->book; }
asio::any_io_executor Endpoint::executor() const { return impl_->ex; }
std::uint64_t Endpoint::dropped_packets() const { return impl_->dropped; }

std::optional<std::string> Endpoint::home_relay() const {
    if (!impl_->relays) return std::nullopt;
    return impl_->relays->home();
}

NodeAddr Endpoint::node_addr() const {
    NodeAddr a;
    a.id = impl_->id;
    if (impl_->relays) {
        a.direct = impl_->relays->public_addrs();
        a.relay_url = impl_->relays->home();
    }
    return a;
}

asio::awaitable<std::optional<NodeAddr>> Endpoint::wait_home_relay() {
    auto impl = impl_;
    for (;;) {
        if (impl->closed || !impl->relays) co_return std::nullopt;
        if (impl->relays->home()) co_return node_addr();
        co_await impl->relays->changed().wait();
    }
}

std::optional<NetReport> Endpoint::net_report() const {
    if (!impl_->relays) return std::nullopt;
    return impl_->relays->net_report();
}

std::uint64_t Endpoint::relayed_packets_out() const {
    return impl_->relays ? impl_->relays->relayed_out() : 0;
}
std::uint64_t Endpoint::records_published() const { return impl_->lookups ? impl_->lookups->published() : 0; }
PunchStats Endpoint::punch_stats() const {
    return impl_->relays ? impl_->relays->punch_stats() : PunchStats{};
}
std::uint64_t Endpoint::relayed_packets_in() const { return impl_->relays ? impl_->relays->relayed_in() : 0; }

void Endpoint::close(std::string_view reason) {
    auto& e = *impl_;
    if (e.closed) return;
    e.closed = true;
    std::vector<std::shared_ptr<ConnImpl>> all;
    for (auto& [k, c] : e.by_cid)
        if (std::find(all.begin(), all.end(), c) == all.end()) all.push_back(c);
    for (auto& c : all) {
        // The peer reads an application close with `reason`; this side knows its endpoint closed.
        if (!c->reason && (c->state == ConnImpl::State::up || c->state == ConnImpl::State::handshaking))
            c->reason = CloseReason{CloseReason::Kind::endpoint_closed, false, 0, std::string(reason)};
        c->close_app(0, reason);
        c->destroy();
    }
    e.by_cid.clear();
    e.accepted.clear();
    if (e.lookups) e.lookups->stop();
    // After the connections' closes went to their relays.
    if (e.relays) e.relays->stop();
    for (auto& s : e.sockets) s->close();
    e.accept_sig.notify_all();
}

asio::awaitable<Result<Incoming>> Endpoint::accept() {
    auto impl = impl_;
    for (;;) {
        impl->drop_dead_accepted();
        if (!impl->accepted.empty()) {
            auto c = std::move(impl->accepted.front());
            impl->accepted.pop_front();
            co_return Incoming{std::move(c)};
        }
        if (impl->closed) co_return fail("the endpoint is closed");
        co_await impl->accept_sig.wait();
    }
}

std::optional<std::string> Endpoint::dial_failure(const NodeId& id) const {
    auto it = impl_->dial_failures.find(id);
    if (it == impl_->dial_failures.end()) return std::nullopt;
    return it->second;
}

namespace detail {

void EndpointImpl::note_dial(const NodeId& peer, const Status& outcome) {
    if (outcome) {
        dial_failures.erase(peer);
        return;
    }
    // Bounded: an arbitrary old entry makes room, as only the nodes dialled lately matter.
    if (dial_failures.size() >= kMaxDialFailures && !dial_failures.contains(peer))
        dial_failures.erase(dial_failures.begin());
    dial_failures[peer] = outcome.error().joined();
}

namespace {

asio::awaitable<Result<std::shared_ptr<Connection>>> dial(std::shared_ptr<EndpointImpl> impl, NodeAddr addr,
                                                          Bytes alpn, std::vector<Bytes> extra,
                                                          std::optional<TransportSettings> ts,
                                                          std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    if (impl->closed) co_return fail("the endpoint is closed");
    if (alpn.empty()) co_return fail("dialling needs a protocol label");
    if (addr.id == impl->id) co_return fail("cannot dial this node itself");
    if (impl->cfg.hooks) {
        if (auto no = impl->cfg.hooks->before_connect(addr.id, alpn))
            co_return fail("refused before dialling: {}", no->reason);
    }
    std::vector<SocketAddr> targets = addr.direct;
    std::optional<std::string> relay_url = addr.relay_url;
    if (auto known = impl->book.get(addr.id)) {
        for (auto& a : known->direct)
            if (std::find(targets.begin(), targets.end(), a) == targets.end()) targets.push_back(a);
        if (!relay_url) relay_url = known->relay_url;
    }
    // A node whose relay is not known is looked up: its record names the relay that reaches it
    // behind any NAT, and addresses that may be newer than those known.
    std::string lookup_note;
    if (!relay_url && impl->lookups) {
        auto found = impl->lookups->cached(addr.id);
        if (!found) {
            const auto by = std::min(deadline, std::chrono::steady_clock::now() + limit / 2);
            auto got = co_await impl->lookups->resolve(addr.id, by);
            if (got) found = std::move(*got);
            else lookup_note = got.error().joined();
        }
        if (found) {
            for (auto& a : found->direct)
                if (std::find(targets.begin(), targets.end(), a) == targets.end()) targets.push_back(a);
            relay_url = found->relay_url;
            if (found->direct.empty() && !relay_url)
                lookup_note = "its address record names neither a relay nor a direct address";
        }
        if (impl->closed) co_return fail("the endpoint is closed");
    }
    // Through the peer's relay first, at once: it works behind any NAT, and the direct
    // addresses are tried alongside it.
    std::size_t relayed_targets = 0;
    if (relay_url && impl->relays) {
        if (auto r = impl->relays->route_to(addr.id, *relay_url)) {
            targets.insert(targets.begin(), *r);
            relayed_targets = 1;
        }
    }
    if (targets.empty()) {
        if (relay_url && !impl->relays)
            co_return fail("node {} is reachable only through its relay {}, and this node uses no relays",
                           short_id(addr.id), escape_controls(*relay_url));
        if (!lookup_note.empty())
            co_return fail("no address known for node {}: {}", short_id(addr.id), lookup_note);
        co_return fail("no address known for node {}", short_id(addr.id));
    }
    std::vector<Bytes> alpns{alpn};
    for (auto& x : extra) alpns.push_back(std::move(x));
    TransportSettings settings = ts.value_or(impl->cfg.transport);

    auto sig = std::make_shared<async::Signal>();
    using Steady = std::chrono::steady_clock;
    struct Attempt {
        std::shared_ptr<ConnImpl> conn;
        std::size_t target = 0;
        Steady::time_point started;
        bool raced = false;  // closed for a fresher attempt to its address: its failure is not the dial's
    };
    std::vector<Attempt> attempts;
    std::string last_error;
    std::size_t next = 0;
    constexpr auto kStagger = std::chrono::milliseconds(250);
    // Silent attempts kept per address while fresh ones join them: an answer that takes up to
    // this many race intervals still finds its attempt.
    constexpr std::size_t kSilentKept = 3;
    auto next_start = Steady::now();
    auto cleanup = [&](const std::shared_ptr<ConnImpl>& keep) {
        for (auto& a : attempts)
            if (a.conn != keep && a.conn->state == ConnImpl::State::handshaking)
                a.conn->close_app(0, "redundant");
    };
    auto launch = [&](std::size_t t, Steady::time_point now) {
        const bool relayed = t < relayed_targets;
        const auto& to = targets[t];
        auto* s = relayed ? impl->relay_socket() : impl->socket_for(to);
        if (!s) {
            last_error =
                relayed ? std::string("no socket for a relayed path")
                        : fmt::format("no socket for the address family of {}", to.address().to_string());
            return;
        }
        auto c = std::make_shared<ConnImpl>(impl, s, false);
        c->dial_sig = sig;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (auto st = c->init_client(addr.id, to, alpns, settings, left); !st) {
            last_error = st.error().joined();
            c->destroy();
            return;
        }
        attempts.push_back(Attempt{c, t, now});
        c->write();
    };
    // An attempt that has heard nothing waits for its own retransmission, which waits twice as
    // long each time: after a few seconds without a path a fresh attempt to the same address
    // sends its first packet at once. Returns when the next one is due.
    auto race = [&](Steady::time_point now) {
        std::optional<Steady::time_point> due;
        if (settings.dial_race_after.count() <= 0) return due;
        for (std::size_t t = relayed_targets; t < next; ++t) {
            const Attempt* newest = nullptr;
            bool answered = false;
            for (const auto& a : attempts) {
                if (a.target != t || a.conn->state != ConnImpl::State::handshaking) continue;
                answered = answered || a.conn->heard;
                newest = &a;
            }
            if (!newest || answered) continue;
            const auto at = newest->started + settings.dial_race_after;
            if (at > now) {
                due = due ? std::min(*due, at) : at;
                continue;
            }
            if (deadline - now < settings.dial_race_after) continue;  // it would time out first
            launch(t, now);
            due = due ? std::min(*due, now + settings.dial_race_after) : now + settings.dial_race_after;
            std::size_t silent = 0;
            for (auto a = attempts.rbegin(); a != attempts.rend(); ++a) {
                if (a->target != t || a->conn->state != ConnImpl::State::handshaking) continue;
                if (++silent > kSilentKept) {
                    a->raced = true;
                    a->conn->close_app(0, "redundant");
                }
            }
        }
        return due;
    };
    for (;;) {
        auto now = Steady::now();
        if (impl->closed) {
            cleanup(nullptr);
            co_return fail("the endpoint is closed");
        }
        // One attempt per address, a new one every 250 ms or as soon as the others failed.
        bool any_live = false;
        for (auto& a : attempts)
            if (a.conn->state == ConnImpl::State::handshaking) any_live = true;
        if (next < targets.size() && (now >= next_start || !any_live)) {
            const bool relayed = next < relayed_targets;
            next_start = relayed ? now : now + kStagger;
            launch(next++, now);
            continue;
        }
        const auto next_race = race(now);
        for (auto& a : attempts) {
            if (a.conn->state == ConnImpl::State::up) {
                cleanup(a.conn);
                auto handle = std::make_shared<Connection>(a.conn);
                a.conn->handle = handle;
                a.conn->dial_sig.reset();
                // Up on a relayed path: try for a direct one meanwhile.
                if (impl->relays && detail::relay_route_of(a.conn->remote)) impl->relays->start_punch(a.conn);
                co_return handle;
            }
        }
        // The attempts' handshake timeouts end at the deadline: that is the dial's time limit,
        // not a failure of theirs. Their timer can fire a moment before this loop's clock reads
        // the deadline, so an attempt that timed out says so too.
        bool live = false;
        bool attempt_timed_out = false;
        for (auto& a : attempts) {
            if (a.conn->state == ConnImpl::State::handshaking) {
                live = true;
            } else if (!a.raced) {
                last_error = a.conn->failure_text();
                const auto& reason = a.conn->close_reason();
                attempt_timed_out =
                    attempt_timed_out || (reason && reason->kind == CloseReason::Kind::timed_out);
            }
        }
        if (now >= deadline || (!live && attempt_timed_out && next >= targets.size())) {
            cleanup(nullptr);
            co_return fail("timed out");
        }
        if (!live && next >= targets.size())
            co_return fail("dial failed: {}", last_error.empty() ? "no usable address" : last_error);
        auto wake = deadline;
        if (next < targets.size()) wake = std::min(wake, next_start);
        if (next_race) wake = std::min(wake, *next_race);
        co_await sig->wait_until(wake);
    }
}

}  // namespace
}  // namespace detail

asio::awaitable<Result<std::shared_ptr<Connection>>> Endpoint::connect(NodeAddr addr, Bytes alpn,
                                                                       std::vector<Bytes> extra,
                                                                       std::optional<TransportSettings> ts,
                                                                       std::chrono::milliseconds limit) {
    auto impl = impl_;
    const NodeId peer = addr.id;
    auto out =
        co_await detail::dial(impl, std::move(addr), std::move(alpn), std::move(extra), std::move(ts), limit);
    if (peer != impl->id) {
        Status outcome;
        if (!out) outcome = std::unexpected(out.error());
        impl->note_dial(peer, outcome);
    }
    co_return out;
}

}  // namespace qv::p2p
