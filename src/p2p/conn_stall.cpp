// A stalled path: how a connection is heard again soon after its path comes back.
//
// While nothing is acknowledged the library doubles its probe timeout at each probe, and with
// the congestion window full of lost packets its probes are all that may go: ten seconds into
// an outage its next probe may be seconds away, and a path that came back stays unheard until
// then. So a stalled connection (data waits for acknowledgement, the window is full, and
// nothing that asks for an acknowledgement went out for the stalled-probe interval) sends a
// path probe every interval: a message of ours outside QUIC, which the peer's endpoint answers
// at once, and its connections to us send a PING. When the path is heard again while it probes
// (the answer, or any packet of the peer), the library's probe timeout is run now, by handing
// its expiry handling the time that timer is set for. Timers due before then expire early too, harmlessly
// here (acknowledgement delay, keep-alive, pacing, path-MTU probes, retired ids), but the idle timeout: that
// time is kept short of it.
//
// A probe and its answer: 0x00 'Q' 'V' 'S', then 1 (probe) or 2 (answer), three zero bytes;
// an answer is never larger than what asked for it, and an endpoint answers a bounded number a
// second, so it is no amplifier.

#include <algorithm>
#include <array>
#include <cstring>

#include "p2p/detail/impl.hpp"

namespace qv::p2p::detail {
namespace {

constexpr std::size_t kProbeLen = 8;
constexpr std::uint8_t kAsk = 1, kAnswer = 2;
constexpr std::uint64_t kAnswersPerSecond = 256;
// Each early run doubles the library's timeout once more: they stop far from its overflow.
constexpr std::size_t kMaxPtoCount = 20;

std::array<std::uint8_t, kProbeLen> message(std::uint8_t type) { return {0, 'Q', 'V', 'S', type, 0, 0, 0}; }

std::uint64_t interval_of(const TransportSettings& t) {
    return static_cast<std::uint64_t>(t.stalled_probe_interval.count()) * NGTCP2_MILLISECONDS;
}

}  // namespace

bool is_path_probe(const std::uint8_t* data, std::size_t len) {
    return len == kProbeLen && data[0] == 0 && data[1] == 'Q' && data[2] == 'V' && data[3] == 'S';
}

// The library counts from the last packet read, or from the first write after it, whichever
// is later, and takes the smaller of both sides' timeouts: this is never after its deadline.
std::uint64_t ConnImpl::idle_deadline() const {
    auto idle = static_cast<std::uint64_t>(settings.idle_timeout.count()) * NGTCP2_MILLISECONDS;
    if (const auto* r = ngtcp2_conn_get_remote_transport_params(conn); r && r->max_idle_timeout != 0)
        idle = idle == 0 ? r->max_idle_timeout : std::min<std::uint64_t>(idle, r->max_idle_timeout);
    return idle == 0 ? UINT64_MAX : last_rx + idle;
}

std::optional<std::uint64_t> ConnImpl::stall_due() const {
    if (!conn || state != State::up || interval_of(settings) == 0) return std::nullopt;
    // A relayed path runs over the relay's stream, which loses nothing.
    if (is_relay_sockaddr(reinterpret_cast<const sockaddr*>(&remote_ss))) return std::nullopt;
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn, &st);
    const std::uint64_t sent = st.last_tx_pkt_ts[NGTCP2_PKTNS_ID_APPLICATION];
    if (st.loss_detection_timer == UINT64_MAX || sent == UINT64_MAX || ngtcp2_conn_get_cwnd_left(conn) != 0)
        return std::nullopt;
    const std::uint64_t due = std::max(sent, last_path_probe) + interval_of(settings);
    if (due >= st.loss_detection_timer) return std::nullopt;  // the library probes first
    return due;
}

void ConnImpl::send_path_probe(std::uint64_t ts) {
    last_path_probe = ts;
    const auto m = message(kAsk);
    sock->send(reinterpret_cast<const sockaddr*>(&remote_ss), path.remote.addrlen, m.data(), m.size(), 0);
    ++path_probes;
    auto& list = ep->probing;
    std::erase_if(list, [this](const std::weak_ptr<ConnImpl>& w) {
        auto c = w.lock();
        return !c || c.get() == this;
    });
    list.push_back(weak_from_this());
}

void ConnImpl::path_heard(std::uint64_t ts) {
    const std::uint64_t interval = interval_of(settings);
    if (!conn || state != State::up || interval == 0) return;
    // Only while it probes a stalled path: a busy connection whose window is full for a moment
    // hears its peer all the time.
    if (last_path_probe == 0 || ts > last_path_probe + 2 * interval || ts < last_stall_run + interval) return;
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn, &st);
    const std::uint64_t timer = st.loss_detection_timer;
    if (timer == UINT64_MAX || timer <= ts || ngtcp2_conn_get_cwnd_left(conn) != 0) return;
    if (timer >= idle_deadline() || st.pto_count >= kMaxPtoCount) return;
    last_stall_run = ts;
    if (int rv = ngtcp2_conn_handle_expiry(conn, timer); rv != 0) {
        close_liberr(rv);
        return;
    }
    ++stall_probes;
}

// The library sends a PING when its keep-alive timer has expired and nothing else goes: a
// timer of 1 ns has, for this one write.
void ConnImpl::ping_now() {
    if (!conn || state != State::up) return;
    ngtcp2_conn_set_keep_alive_timeout(conn, 1);
    write();
    if (conn)
        ngtcp2_conn_set_keep_alive_timeout(conn, static_cast<ngtcp2_duration>(settings.keep_alive.count()) *
                                                     NGTCP2_MILLISECONDS);
}

// Either message from an address says the path from it carries packets again.
void EndpointImpl::on_path_probe(UdpSocket* s, const std::uint8_t* data, std::size_t, const sockaddr* from,
                                 socklen_t fromlen) {
    const std::uint64_t ts = clock->now();
    if (data[4] == kAsk) {
        if (ts >= answers_second + NGTCP2_SECONDS) {
            answers_second = ts;
            answers = 0;
        }
        if (++answers > kAnswersPerSecond) return;
        const auto m = message(kAnswer);
        s->send(from, fromlen, m.data(), m.size(), 0);
        // Our connections to the asker say something in QUIC too: a stalled one there may have
        // nothing to run early before its idle timeout, and a packet of ours moves that.
        std::vector<std::shared_ptr<ConnImpl>> to;
        for (auto& [k, c] : by_cid)
            if (c->state == ConnImpl::State::up && c->sock == s && c->path.remote.addrlen == fromlen &&
                std::memcmp(&c->remote_ss, from, fromlen) == 0 &&
                std::find(to.begin(), to.end(), c) == to.end())
                to.push_back(c);
        for (auto& c : to) c->ping_now();
    } else if (data[4] != kAnswer) {
        return;
    }
    std::vector<std::shared_ptr<ConnImpl>> heard;
    std::erase_if(probing, [&](const std::weak_ptr<ConnImpl>& w) {
        auto c = w.lock();
        if (!c || c->state != ConnImpl::State::up) return true;
        if (c->sock != s || c->path.remote.addrlen != fromlen ||
            std::memcmp(&c->remote_ss, from, fromlen) != 0)
            return false;
        heard.push_back(std::move(c));
        return true;
    });
    for (auto& c : heard) {
        c->path_heard(ts);
        c->write();
    }
}

}  // namespace qv::p2p::detail
