#pragma once
// The data-plane engine of one gate: it carries IP packets between an overlay interface and
// the peers of one network. The outbound loop reads packets from the device, finds the peer
// that owns each destination and sends it whole or in fragments on the peer's connection, or
// queues it while a dial runs; one inbound task per connection reassembles and checks what the
// peer sends, and one delivery task writes it to the device in batches (delivery.cpp). Every
// dropped packet moves exactly one counter; undeliverable packets are answered with
// rate-limited ICMP errors.
//
// Flow control: the outbound loop stops reading while a connection's send queue is crowded
// (DataLink::crowded), so that packets wait in the device's queue rather than push older ones
// out of the endpoint's; an inbound task waits while the deliveries are at their bound.
//
// The engine reaches the world through three small interfaces (the device, the connections
// and the dialler), so that it runs over fakes in tests and over the TUN device and the QUIC
// endpoint in the daemon. Time comes from the engine's clock, which tests move by hand.
//
// Threading: every operation and task of an engine runs on its executor, the one of the
// endpoint (a single thread or a strand). The slot mutexes only keep the slot rules' own
// contract; counters are lock-free.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

#include "base/async/signal.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "dataplane/icmp.hpp"
#include "dataplane/packet.hpp"
#include "dataplane/peers.hpp"
#include "dataplane/report.hpp"
#include "dataplane/slot.hpp"
#include "dataplane/stats.hpp"
#include "p2p/types.hpp"
#include "proto/buffer.hpp"
#include "proto/datagram.hpp"

namespace qv::dataplane {

// The overlay interface as the engine uses it: one reader, any number of writers, each write
// one whole packet.
class PacketDevice {
public:
    virtual ~PacketDevice() = default;
    virtual std::uint16_t mtu() const = 0;
    // One packet into `buf`, waiting until one is there; an error ends the outbound loop.
    virtual asio::awaitable<Result<std::size_t>> read_packet(std::span<std::uint8_t> buf) = 0;
    // One packet into `buf` when one is at hand without a system call or a wait (the rest of
    // a super-packet being cut); none otherwise, and read_packet() is what gets it. None
    // unless a device has such packets.
    virtual std::optional<std::size_t> try_read_packet(std::span<std::uint8_t>) { return std::nullopt; }
    virtual asio::awaitable<Status> write_packet(ByteView packet) = 0;
    // Writes `packets` in order and sets `written[i]` (sized like `packets`) for each that went
    // in; the first failure, if any. Unless a device joins them, one write_packet each.
    virtual asio::awaitable<std::optional<Error>> write_packets(std::span<const ByteView> packets,
                                                                std::span<bool> written);
    // Ends what the device runs of its own (threads) and wakes a read that waits, which then
    // fails; called once the engine stops. Reads and writes may fail afterwards.
    virtual void close() {}
};

struct SendFailure {
    bool too_large = false;  // the datagram does not fit; anything else is `text`
    std::string text;
};

// How a connection ended, as far as the engine acts on it.
struct LinkEnd {
    bool by_peer = false;    // an application close sent by the peer
    std::uint64_t code = 0;  // its code, when by_peer
    std::string text;        // for logs and the slot's error, escaped (escape_control)
};

struct PathChange {
    PathReport report;
    std::uint64_t generation = 0;
};

// A connection that carries the data plane's datagrams.
class DataLink : public Link {
public:
    // The selected path as soon as its generation differs from `seen`; none once the
    // connection has closed. Without path events: none at once.
    virtual asio::awaitable<std::optional<PathChange>> path_change(std::uint64_t seen);
    virtual const p2p::NodeId& remote_id() const = 0;
    virtual std::expected<void, SendFailure> send(const proto::PacketBuffer& datagram) = 0;
    // All fragments of one packet, in order; refused whole when the first one is.
    virtual std::expected<void, SendFailure> send_fragments(const proto::Fragments& fragments) = 0;
    // The next datagram; none once the connection has ended.
    virtual asio::awaitable<std::optional<proto::PacketBuffer>> receive() = 0;
    // The next datagram if one has arrived already; none otherwise, and receive() is what
    // waits for it. Without a queue of its own: none.
    virtual std::optional<proto::PacketBuffer> try_receive() { return std::nullopt; }
    // Whether so many datagrams wait to be sent that the next ones would push the oldest out;
    // wait_for_room() then returns once the queue has room again (or the connection ended).
    // Without a queue of its own: never crowded.
    virtual bool crowded() const { return false; }
    virtual asio::awaitable<void> wait_for_room();
    virtual void close(std::uint64_t code, std::string_view reason) = 0;
    virtual bool closed() const = 0;
    // Why it ended; none while it is open.
    virtual std::optional<LinkEnd> end() const = 0;
};

// Text that came from the network, fit for a log line or a terminal: control bytes and the
// backslash as \xNN escapes, everything else as it is.
std::string escape_control(std::string_view text);
// "Direct(192.0.2.1:7000)", "Relay(\"https://relay.example/\")", "Other(\"...\")"
std::string path_text(const PathAddress& address);

struct DialFailure {
    bool timed_out = false;
    std::string text;  // the endpoint's error text, escaped (escape_control)
};

// Dials peers for an engine and tells which UDP ports the endpoint has bound.
class Dialer {
public:
    virtual ~Dialer() = default;
    virtual asio::awaitable<std::expected<std::shared_ptr<DataLink>, DialFailure>> dial(
        const Peer& peer, const Bytes& label, const std::vector<Bytes>& extra_labels,
        const std::optional<p2p::TransportSettings>& transport, std::chrono::milliseconds limit) = 0;
    virtual std::vector<std::uint16_t> own_ports() const = 0;
};

using EngineClock = std::function<MonoTime()>;

struct EngineOptions {
    Bytes label;
    std::vector<Bytes> extra_labels;
    std::optional<p2p::TransportSettings> transport;
    bool dial_on_demand = true;
    bool check_peers = false;
};

inline constexpr std::chrono::seconds dial_limit{15};
inline constexpr std::uint16_t icmp_mtu_unknown = 1150;
// Received packets that wait for the device at most; an inbound task waits beyond.
inline constexpr std::size_t max_deliveries = 512;

// Application close codes on data-plane connections.
inline constexpr std::uint64_t close_ordinary = 0;  // "left", "redialed", "redundant"
inline constexpr std::uint64_t close_refused = 1;   // "removed", "not a member": the peer backs off

struct SettingsError {
    enum class Kind : std::uint8_t { peer_config, requires_restart };
    Kind kind = Kind::peer_config;
    std::string what;  // the peer table's error text, or what may not change
    std::string text() const;
};

struct PeerSnapshot {
    std::string name;
    p2p::NodeId id{};
    std::optional<IpAddr> ipv4;
    std::optional<IpAddr> ipv6;
    SlotStatus status;
    std::uint64_t tx_packets = 0;
    std::uint64_t tx_bytes = 0;
    std::uint64_t rx_packets = 0;
    std::uint64_t rx_bytes = 0;
    std::optional<std::chrono::nanoseconds> idle;  // none: no activity yet
};

// How a caller that needs a peer's connection goes about it.
enum class WaitMode : std::uint8_t {
    dial_now = 0,           // dial at once, even during a backoff; fail when the engine dials no one
    dial_when_allowed = 1,  // dial, but wait out a backoff first; only wait when the engine dials no one
    never_dial = 2,         // wait for a connection made by others
};

struct WaitedConnection {
    std::shared_ptr<DataLink> link;
    bool fresh = false;  // not there at the first look: the call waited for it
};
using WaitResult = std::expected<WaitedConnection, PingError>;

// How long a fresh connection is given to settle: three round trips, within 100 to 500 ms.
std::chrono::milliseconds settling_time(std::optional<std::chrono::microseconds> rtt);

class alignas(128) Engine : public std::enable_shared_from_this<Engine> {
    struct Private {};

public:
    // Starts nothing. Fails only on the peer-table check, when the options ask for it.
    static Result<std::shared_ptr<Engine>> create(asio::any_io_executor ex, std::shared_ptr<Dialer> dialer,
                                                  std::shared_ptr<PacketDevice> device,
                                                  OverlaySettings settings, EngineOptions options,
                                                  EngineClock clock = {});
    Engine(Private, asio::any_io_executor ex, std::shared_ptr<Dialer> dialer,
           std::shared_ptr<PacketDevice> device, EngineOptions options, EngineClock clock,
           std::shared_ptr<const EngineView> view);
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    Stats stats;

    // Reads the device until the engine stops (success) or a read fails (that error).
    asio::awaitable<Status> outbound_loop();
    // One packet read from the device, in a buffer from proto::packet_datagram_allocate cut to
    // 1 + its length: sent, queued or dropped, with its counter and any ICMP error.
    asio::awaitable<void> outbound_packet(proto::PacketBuffer datagram);
    // The same without the ICMP error's write: the error to answer the packet with, if any
    // (the rate limit not applied yet). The outbound loop writes one only when there is one.
    std::optional<IcmpError> outbound_route(const proto::PacketBuffer& datagram);

    // A connection that a peer dialled: refused unless it comes from a peer of the view.
    void accept_connection(std::shared_ptr<DataLink> link);

    // The connection of a peer's slot, waiting (and dialling, as `mode` says) until it has one,
    // or until `deadline` passes (engine clock).
    asio::awaitable<WaitResult> wait_connected(std::shared_ptr<Slot> slot, WaitMode mode,
                                               std::optional<MonoTime> deadline = {});
    // The same by node id; a fresh connection is given its settling time first.
    asio::awaitable<WaitResult> peer_connection(p2p::NodeId id, WaitMode mode,
                                                std::optional<MonoTime> deadline = {});
    // Resolves once the peer's slot carries no open connection: at once when the id is no peer
    // or holds none, and when the engine stops or the peer leaves the table. A connection that
    // takes over from a closing one keeps the wait going: the peer stayed connected.
    asio::awaitable<void> connection_closed(p2p::NodeId id);
    // The path of a peer's connection (dialling when allowed), and whether it was fresh.
    asio::awaitable<std::expected<std::pair<std::optional<PathReport>, bool>, PingError>> path_for(
        p2p::NodeId id);

    std::expected<PeerChanges, SettingsError> swap_settings(OverlaySettings settings);
    // Every peer's state; called on the engine's executor, since the paths of the connected
    // ones are read from their connections.
    std::vector<PeerSnapshot> peer_snapshots() const;
    // Ends the engine: the outbound loop returns, every task is aborted, every queue dropped
    // and every connection closed as "left". A second call does nothing more.
    void stop();

    bool stopped() const { return stopped_.load(std::memory_order_acquire); }
    std::shared_ptr<const EngineView> view() const;
    std::uint64_t view_version() const { return view_version_.load(std::memory_order_acquire); }
    std::span<const std::uint16_t> own_ports() const { return own_ports_; }
    const EngineOptions& options() const { return options_; }
    MonoTime now() const { return clock_(); }
    std::size_t live_tasks() const;

private:
    struct Task {
        asio::cancellation_signal cancel;
        bool done = false;
    };
    struct InboundTask;
    // A packet received from a peer and waiting for the batch write to the device.
    struct Delivery {
        proto::PacketBuffer owner;  // holds the bytes of `packet`
        ByteView packet;
        std::shared_ptr<Slot> slot;
    };

    std::optional<IcmpError> send_packet(Slot& slot, HeldConnection& held, const std::string& peer,
                                         const proto::PacketBuffer& datagram, MonoTime now);
    asio::awaitable<void> icmp_to_tun(ByteView packet, IcmpError error);
    asio::awaitable<void> reject_queued(PacketQueue queue);
    void ensure_dialing(const std::shared_ptr<Slot>& slot, std::unique_lock<std::mutex> lock);
    asio::awaitable<void> dial_task(std::shared_ptr<Slot> slot);
    void adopt_connection(const std::shared_ptr<Slot>& slot, std::shared_ptr<DataLink> link,
                          bool dialed_by_us);
    asio::awaitable<void> path_watch(std::shared_ptr<Slot> slot, std::shared_ptr<DataLink> link,
                                     std::string peer);
    asio::awaitable<void> inbound_loop(std::shared_ptr<Slot> slot, std::shared_ptr<DataLink> link,
                                       std::string peer);
    // A packet to deliver, when the datagram carries (or completes) one that passes the checks.
    std::optional<Delivery> inbound_datagram(InboundTask& in, proto::PacketBuffer datagram);
    // Hands `d` to the delivery task; waits only while the deliveries are at their bound.
    asio::awaitable<void> deliver(Delivery d);
    // The same when they are below it: false, and `d` untouched, when they are not.
    bool deliver_now(Delivery& d);
    // Keeps `self` alive: it waits on the engine's own signal.
    asio::awaitable<void> delivery_loop(std::shared_ptr<Engine> self);
    void spawn(std::function<asio::awaitable<void>()> body);
    void close_slot(Slot& slot, std::uint64_t code, std::string_view reason);

    // The outbound loop's cached view.
    std::shared_ptr<const EngineView> out_view_;
    // A connection whose send queue is full: the outbound loop waits for it before it reads on.
    std::shared_ptr<DataLink> out_crowded_;
    std::uint64_t out_version_ = 0;
    PeerCache out_peers_;  // for out_view_

    asio::any_io_executor ex_;
    std::shared_ptr<Dialer> dialer_;
    std::shared_ptr<PacketDevice> device_;
    EngineOptions options_;
    EngineClock clock_;
    MonoTime started_;
    IcmpLimiter icmp_;
    async::Signal stop_signal_;
    // Fired whenever a slot gains or loses a connection or a dial ends; waiters re-examine.
    async::Signal changed_;
    mutable std::mutex tasks_mutex_;
    std::vector<std::shared_ptr<Task>> tasks_;  // guarded by tasks_mutex_
    mutable std::mutex view_mutex_;
    std::shared_ptr<const EngineView> view_;  // guarded by view_mutex_
    std::atomic<std::uint64_t> view_version_{0};
    std::vector<std::uint16_t> own_ports_;
    std::atomic<bool> stopped_{false};

    // Received packets go to the device in batches: the inbound tasks add to `deliveries_`, and
    // one task writes all that arrived meanwhile, once those tasks wait for the network again.
    std::vector<Delivery> deliveries_;
    bool delivering_ = false;  // the delivery task runs
    async::Signal delivery_ready_;
    async::Signal delivery_room_;
};

}  // namespace qv::dataplane
