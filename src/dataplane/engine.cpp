// The engine's life and its peers: construction, the tasks it spawns, dials and the
// connections they bring (either side's), waiting for a peer's connection, settings swaps,
// reports and the stop. The packet paths are in outbound.cpp, inbound.cpp and delivery.cpp.
//
//   slot        a peer's place in the view: its connections (ours, theirs), dial and backoff
//   task        a coroutine the engine spawned (dial, inbound loop, path watch, delivery);
//               stop() aborts every one that still runs
//   changed_    fired whenever a slot gains or loses a connection or a dial ends; every
//               waiter re-examines the slot
//
// Steps: a packet for a peer without a connection queues in its slot and starts a dial;
// adopt_connection() applies the slot rules to a dialled or accepted connection, sends the
// queue and starts its inbound loop; swap_settings() replaces the view and closes the slots
// of removed peers.

#include "dataplane/engine.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "dataplane/engine_internal.hpp"

namespace qv::dataplane {

using namespace engine_detail;

// Makes text fit for one log line: a newline becomes \x0a. The backslash is escaped too, as \x5c,
// so an escape in the output cannot be mistaken for characters that stood in the input.
std::string escape_control(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Where char is signed, a byte from 0x80 up would be negative and pass the test for
        // control characters; as unsigned it is copied, which keeps UTF-8 whole.
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x20 || b == 0x7f || ch == '\\') out += fmt::format("\\x{:02x}", b);
        else out += ch;
    }
    return out;
}

// The default for a link that reports no changes: the empty answer ends path_watch() at once.
asio::awaitable<std::optional<PathChange>> DataLink::path_change(std::uint64_t) { co_return std::nullopt; }

// The default finishes without suspending, so a sender is not held back by it.
asio::awaitable<void> DataLink::wait_for_room() { co_return; }

// The default batch writes one packet at a time and goes on after a refusal. With the second of
// three refused, `written` holds true, false, true and the result is the second's error. `written`
// must be at least as long as `packets`.
asio::awaitable<std::optional<Error>> PacketDevice::write_packets(std::span<const ByteView> packets,
                                                                  std::span<bool> written) {
    std::optional<Error> first;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        auto w = co_await write_packet(packets[i]);
        written[i] = w.has_value();
        if (!w && !first) first = std::move(w).error();
    }
    co_return first;
}

// For a peer table error `what` is the whole message; otherwise it names the setting, as in
// "changing the network requires a restart".
std::string SettingsError::text() const {
    if (kind == Kind::peer_config) return what;
    return fmt::format("changing {} requires a restart", what);
}

// Checks the peer table before anything is built, so a refused table leaves no engine behind. The
// engine must be owned by a shared_ptr, because its methods call shared_from_this() when they
// spawn tasks.
Result<std::shared_ptr<Engine>> Engine::create(asio::any_io_executor ex, std::shared_ptr<Dialer> dialer,
                                               std::shared_ptr<PacketDevice> device, OverlaySettings settings,
                                               EngineOptions options, EngineClock clock) {
    if (options.check_peers) {
        if (auto c = peer_table_check(settings); !c) return std::unexpected(c.error().to_error());
    }
    // Must be filled in before construction, since the constructor already calls the clock.
    if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
    auto view = view_new(std::move(settings));
    return std::make_shared<Engine>(Private{}, std::move(ex), std::move(dialer), std::move(device),
                                    std::move(options), std::move(clock), std::move(view));
}

// started_ and icmp_ are set by calling clock_. Members are initialised in the order of their
// declaration, so clock_ has to stay declared before both.
Engine::Engine(Private, asio::any_io_executor ex, std::shared_ptr<Dialer> dialer,
               std::shared_ptr<PacketDevice> device, EngineOptions options, EngineClock clock,
               std::shared_ptr<const EngineView> view)
    : ex_(std::move(ex)),
      dialer_(std::move(dialer)),
      device_(std::move(device)),
      options_(std::move(options)),
      clock_(std::move(clock)),
      started_(clock_()),
      icmp_(clock_()),
      view_(std::move(view)) {
    if (dialer_) own_ports_ = dialer_->own_ports();
}

// Hands out a shared copy: the caller keeps one consistent view even if swap_settings() replaces
// it meanwhile, and the old view lives until its last holder lets go.
std::shared_ptr<const EngineView> Engine::view() const {
    std::lock_guard lock(view_mutex_);
    return view_;
}

std::size_t Engine::live_tasks() const {
    std::lock_guard lock(tasks_mutex_);
    std::size_t n = 0;
    // Finished tasks stay in the list until the next spawn() removes them, so the length of the
    // list would count too many.
    for (const auto& t : tasks_) n += t->done ? 0 : 1;
    return n;
}

// ---- peer management ----

void Engine::spawn(std::function<asio::awaitable<void>()> body) {
    // Shared by the list and the completion handler, because the cancellation signal must outlive
    // the coroutine bound to it, even after stop() has emptied the list.
    auto task = std::make_shared<Task>();
    {
        std::lock_guard lock(tasks_mutex_);
        // A task spawned while the engine stops would escape the stop's abort: it never runs.
        if (stopped()) return;
        std::erase_if(tasks_, [](const std::shared_ptr<Task>& t) { return t->done; });
        tasks_.push_back(task);
    }
    asio::co_spawn(ex_, body(), asio::bind_cancellation_slot(task->cancel.slot(), [task](std::exception_ptr) {
                       task->done = true;
                   }));
}

// Takes over the caller's lock on the slot's mutex, so that testing and setting `dialing` are one
// step and two callers cannot both start a dial. If one is already running, the call does nothing
// and the caller waits for that one.
void Engine::ensure_dialing(const std::shared_ptr<Slot>& slot, std::unique_lock<std::mutex> lock) {
    if (!options_.dial_on_demand || slot->state.dialing || stopped()) return;
    slot->state.dialing = true;
    // spawn() takes tasks_mutex_ and may run the first steps of the new task inside the call, so
    // the slot's mutex is released first.
    lock.unlock();
    auto self = shared_from_this();
    spawn([self, slot] { return self->dial_task(slot); });
}

asio::awaitable<void> Engine::dial_task(std::shared_ptr<Slot> slot) {
    // Whoever asked for the dial waits for its end right after asking; co_spawn runs this task at
    // once when asked from the engine's executor, so a dialler that fails without waiting would
    // end the dial before that wait began, and the waiter would sleep until its deadline.
    co_await asio::post(ex_, asio::use_awaitable);
    Peer peer;
    {
        // The peer may have been removed between the request and this moment; then there is no one
        // to dial.
        auto v = view();
        auto at = v->slot_index(*slot);
        if (!at || !at->current) {
            std::lock_guard lock(slot->mutex);
            slot->state.dialing = false;
            co_return;
        }
        // A copy, so that no view is held during the dial. A settings swap in that time is noticed
        // by adopt_connection(), which looks the slot up again.
        peer = v->peer(at->index);
    }
    log::debug(lifecycle_target, "dialing", {log::field("peer", peer.name)});
    auto dialed =
        co_await dialer_->dial(peer, options_.label, options_.extra_labels, options_.transport, dial_limit);
    if (dialed) {
        // Comes before `dialing` is cleared: a waiter that saw no dial and no connection would
        // take the dial as failed.
        adopt_connection(slot, std::move(*dialed), true);
        {
            std::lock_guard lock(slot->mutex);
            slot->state.dialing = false;
            slot->state.retry_at.reset();
            slot->state.error.reset();
        }
        changed_.notify_all();
        co_return;
    }
    const std::string err = dialed.error().timed_out ? std::string("dial timed out")
                                                     : fmt::format("dial failed: {}", dialed.error().text);
    PacketQueue queue;
    bool had_error = false;
    {
        std::unique_lock lock(slot->mutex);
        // The peer's own connection arrived while this dial ran. The slot is connected and its
        // queue was sent on adoption, so the failure sets neither an error nor a retry time.
        if (slot->state.ours || slot->state.theirs) {
            slot->state.dialing = false;
            lock.unlock();
            changed_.notify_all();
            log::debug(lifecycle_target, "dial failed",
                       {log::field("peer", peer.name), log::field("err", err)});
            co_return;
        }
        // Read before slot_retry_soon() gets the new error, as it tells whether an earlier failure
        // was still on record.
        had_error = slot->state.error.has_value();
        queue = slot_retry_soon(slot->state, err, clock_());
    }
    changed_.notify_all();
    const auto retry_in = log::field("retry_in", "1s");
    // Lost packets make this a warning. With none waiting it is info if no error was on record,
    // else debug. A successful dial clears the error, so the next failure after it is told at info
    // again.
    if (!queue.empty())
        log::warn(lifecycle_target, "dial failed",
                  {log::field("peer", peer.name), log::field("err", err), retry_in,
                   log::field("dropped", queue.size())});
    else if (!had_error)
        log::info(lifecycle_target, "dial failed, nothing waiting: said once a series",
                  {log::field("peer", peer.name), log::field("err", err), retry_in});
    else
        log::debug(lifecycle_target, "dial failed",
                   {log::field("peer", peer.name), log::field("err", err), retry_in});
    // Runs after the slot's mutex is released, as a coroutine must not suspend while it holds one.
    co_await reject_queued(std::move(queue));
}

void Engine::adopt_connection(const std::shared_ptr<Slot>& slot, std::shared_ptr<DataLink> link,
                              bool dialed_by_us) {
    // This look and the one at the view save work for a link that is unwanted from the start. Both
    // are repeated below under the slot's mutex, and those are the ones that decide.
    if (stopped()) {
        link->close(close_ordinary, "left");
        return;
    }
    std::string name;
    {
        auto v = view();
        auto at = v->slot_index(*slot);
        if (!at || !at->current) {
            link->close(close_refused, "removed");
            return;
        }
        name = v->peer(at->index).name;
    }
    LinkHandle older;
    bool spare = false;
    LogSeries::Say said;
    {
        std::unique_lock lock(slot->mutex);
        // stop() sets its flag before it closes the slots, each under this mutex. Either the flag
        // is seen here, or the link is in the slot before close_slot() gets there and is closed by
        // it. Without this second look a link could be put into a slot already closed and stay
        // open.
        if (stopped()) {
            lock.unlock();
            link->close(close_ordinary, "left");
            return;
        }
        auto v = view();
        auto at = v->slot_index(*slot);
        // The same reasoning for removal: swap_settings() publishes the new view first and closes
        // the removed slots afterwards.
        if (!at || !at->current) {
            lock.unlock();
            link->close(close_refused, "removed");
            return;
        }
        SlotState& st = slot->state;
        const MonoTime now = clock_();
        older =
            slot_connected(st, dialed_by_us ? Position::ours : Position::theirs, link, slot->lower(), now);
        said = st.logs.connected.next(now);
        slot->advance_generation();
        // True when both sides' connections are held at once.
        spare = st.ours.has_value() && st.theirs.has_value();
        // Queued packets leave before anything the outbound loop sends on the new connection;
        // their ICMP errors, if any, are not produced.
        PacketQueue queue = st.queue.take();
        while (auto d = queue.pop_front()) {
            // Asks for the carrying connection again for each packet, and ignores the result of
            // the send: a packet that cannot go is dropped.
            if (HeldConnection* held = st.carrying()) (void)send_packet(*slot, *held, name, *d, now);
        }
    }
    // Waiters lock the slot to examine it, so they are woken once it is free.
    changed_.notify_all();
    if (older) {
        log::debug(lifecycle_target, "closing the older connection of a dialer that dialed again",
                   {log::field("peer", name), log::field("dialed_by_us", dialed_by_us)});
        // Closed outside the slot's mutex, like the refused links above, so no link code runs
        // while it is held.
        data_link(older).close(close_ordinary, "redialed");
    }
    log::write(log_series_level(said, lifecycle_target, name, "connected"), lifecycle_target, "connected",
               {log::field("peer", name), log::field("dialed_by_us", dialed_by_us),
                log::field("spare", spare), log::field("max_datagram", optional_text(link->max_datagram()))});
    auto self = shared_from_this();
    spawn([self, slot, link, name] { return self->inbound_loop(slot, link, name); });
    spawn([self, slot, link, name] { return self->path_watch(slot, link, name); });
}

// Logs the connection's first path and each later change, and ends when the link has no more to
// report.
asio::awaitable<void> Engine::path_watch(std::shared_ptr<Slot> slot, std::shared_ptr<DataLink> link,
                                         std::string peer) {
    // Stands for "nothing seen yet", so that the path in use at the start counts as new.
    std::uint64_t seen = std::numeric_limits<std::uint64_t>::max();
    for (bool first = true;; first = false) {
        auto change = co_await link->path_change(seen);
        // An unchanged generation also ends the task; going on would let a link that answers at
        // once spin this loop.
        if (!change || change->generation == seen) co_return;
        seen = change->generation;
        LogSeries::Say said;
        {
            std::lock_guard lock(slot->mutex);
            // First selections and later moves are counted in separate series, so many moves do
            // not affect how the first path of the next connection is logged.
            said = (first ? slot->state.logs.path : slot->state.logs.moved).next(clock_());
        }
        log::write(log_series_level(said, lifecycle_target, peer, "path selected"), lifecycle_target,
                   "path selected",
                   {log::field("peer", peer), log::field("path", path_text(change->report.address)),
                    log::field("max_datagram", optional_text(link->max_datagram()))});
    }
}

// The entry for connections the other side dialled. The remote id alone decides which slot a link
// belongs to, and an id without a slot is turned away before any state is touched.
void Engine::accept_connection(std::shared_ptr<DataLink> link) {
    if (stopped()) {
        link->close(close_ordinary, "left");
        return;
    }
    auto slot = view()->slot_for_id(link->remote_id());
    if (!slot) {
        link->close(close_refused, "not a member");
        const auto& id = link->remote_id();
        log::info(lifecycle_target, "refused a connection from a node outside the peer table",
                  {log::field("endpoint", short_id(id))});
        return;
    }
    adopt_connection(slot, std::move(link), false);
}

// ---- waiting for a connection ----

std::chrono::milliseconds settling_time(std::optional<std::chrono::microseconds> rtt) {
    using namespace std::chrono;
    // Without a usable round trip time the longest wait applies.
    if (!rtt || rtt->count() <= 0) return milliseconds(500);
    // Three round trips, kept between 100 and 500 ms: 20 ms gives 60 and so 100, 100 ms gives 300,
    // 300 ms gives 900 and so 500.
    return std::clamp(duration_cast<milliseconds>(*rtt * 3), milliseconds(100), milliseconds(500));
}

// Looks at the slot, sleeps until something changes or a time is reached, and looks again. Each
// round starts from the present view and slot state, so a wake-up that concerned another peer
// costs one more look and nothing else.
asio::awaitable<WaitResult> Engine::wait_connected(std::shared_ptr<Slot> slot, WaitMode mode,
                                                   std::optional<MonoTime> deadline) {
    bool asked = false;
    bool fresh = false;
    for (;;) {
        if (stopped()) co_return std::unexpected(PingError::unreachable("the engine has stopped"));
        auto v = view();
        auto at = v->slot_index(*slot);
        if (!at || !at->current) co_return std::unexpected(PingError::unknown_peer());
        // Let go before the wait, so that a sleeping caller does not keep a replaced view alive.
        v.reset();
        std::optional<MonoTime> retry;
        {
            std::unique_lock lock(slot->mutex);
            SlotState& st = slot->state;
            if (HeldConnection* held = st.carrying(); held && !data_link(held->link).closed())
                co_return WaitedConnection{std::static_pointer_cast<DataLink>(held->link), fresh};
            // The dial this caller asked for or joined has ended without a connection. Without
            // `asked`, the error of an older dial would be reported before a new one was tried.
            if (asked && !st.dialing)
                co_return std::unexpected(PingError::unreachable(st.error.value_or("dial failed")));
            // Empty on purpose of the mode: it only waits for a connection that someone else
            // brings about.
            if (mode == WaitMode::never_dial) {
            } else if (!options_.dial_on_demand) {
                // With dialling off, only dial_now fails at once; dial_when_allowed waits for the
                // peer to connect.
                if (mode == WaitMode::dial_now)
                    co_return std::unexpected(
                        PingError::unreachable("not connected, and this side dials no one"));
            } else if (mode == WaitMode::dial_when_allowed && st.retry_at && clock_() < *st.retry_at &&
                       !st.dialing) {
                // Still in the pause after a failed dial: sleep until it ends, and the next round
                // dials.
                retry = st.retry_at;
            } else {
                asked = true;
                ensure_dialing(slot, std::move(lock));
            }
        }
        // The engine's clock decides; the wait itself runs on the steady clock.
        std::optional<MonoTime> until = retry;
        // The earlier time wins: with a retry in 1 s and a deadline in 300 ms the wait ends after
        // 300 ms.
        if (deadline && (!until || *deadline < *until)) until = deadline;
        auto wake = async::Signal::Clock::time_point::max();
        // Carries the time left on the engine's clock over to the steady clock; a time already
        // past becomes a wait of zero.
        if (until)
            wake = async::Signal::Clock::now() + std::max(*until - clock_(), MonoTime::duration::zero());
        // Nothing can change between the look above and this wait: both run on this executor.
        const bool notified = co_await changed_.wait_until(wake);
        // Only a wait that ran out can time out. A notification that comes right at the deadline
        // still gets one more look, which may find the connection.
        if (!notified && deadline && clock_() >= *deadline) co_return std::unexpected(PingError::timeout());
        // Tells the caller that the connection was not there at the first look.
        fresh = true;
    }
}

// Returns a connection that was already there at once, but watches a fresh one for a settling
// time. The far side may accept a link and close it straight away, as accept_connection() does for
// a stranger, and that takes a round trip to show.
asio::awaitable<WaitResult> Engine::peer_connection(p2p::NodeId id, WaitMode mode,
                                                    std::optional<MonoTime> deadline) {
    auto slot = view()->slot_for_id(id);
    if (!slot) co_return std::unexpected(PingError::unknown_peer());
    auto got = co_await wait_connected(slot, mode, deadline);
    if (!got || !got->fresh) co_return got;
    const auto path = got->link->path_report();
    const auto settle =
        async::Signal::Clock::now() + settling_time(path ? std::optional(path->rtt) : std::nullopt);
    while (!got->link->closed()) {
        // False means the settling time passed with the link still open. A notification only leads
        // to another look at the link.
        if (!co_await changed_.wait_until(settle)) co_return got;
    }
    {
        std::lock_guard lock(slot->mutex);
        // The link closed, but another may carry the slot by now, such as the peer's own; it is
        // returned without a settling time of its own.
        if (HeldConnection* held = slot->state.carrying(); held && !data_link(held->link).closed())
            co_return WaitedConnection{std::static_pointer_cast<DataLink>(held->link), true};
    }
    const auto end = got->link->end();
    co_return std::unexpected(PingError::unreachable(
        end ? fmt::format("{}: {}", end->by_peer ? "closed by the peer" : "closed", end->text)
            : std::string("closed")));
}

// Returns when the peer has no open connection carrying its slot. An unknown or removed peer and a
// stopped engine count as closed, and a second connection that takes over keeps the wait going.
asio::awaitable<void> Engine::connection_closed(p2p::NodeId id) {
    auto slot = view()->slot_for_id(id);
    if (!slot) co_return;
    for (;;) {
        if (stopped()) co_return;
        {
            auto v = view();
            auto at = v->slot_index(*slot);
            if (!at || !at->current) co_return;
        }
        {
            std::lock_guard lock(slot->mutex);
            HeldConnection* held = slot->state.carrying();
            if (!held || data_link(held->link).closed()) co_return;
        }
        // Nothing can change between the look above and this wait: both run on this executor.
        co_await changed_.wait();
    }
}

asio::awaitable<std::expected<std::pair<std::optional<PathReport>, bool>, PingError>> Engine::path_for(
    p2p::NodeId id) {
    // Respects the pause after a failed dial. The bool in the result tells whether the connection
    // had to be waited for.
    auto got = co_await peer_connection(id, WaitMode::dial_when_allowed);
    if (!got) co_return std::unexpected(got.error());
    co_return std::pair{got->link->path_report(), got->fresh};
}

// ---- settings, reports, stop ----

void Engine::close_slot(Slot& slot, std::uint64_t code, std::string_view reason) {
    std::vector<LinkHandle> links;
    {
        std::lock_guard lock(slot.mutex);
        // These packets are discarded without the rejection that a failed dial gives its queue.
        slot.state.queue.clear();
        links = slot_close(slot.state);
    }
    // The links were taken out under the mutex and are closed without it.
    for (auto& l : links) data_link(l).close(code, reason);
    changed_.notify_all();
}

std::expected<PeerChanges, SettingsError> Engine::swap_settings(OverlaySettings settings) {
    using K = SettingsError::Kind;
    // Done before the view is locked; a refused table changes nothing.
    if (options_.check_peers) {
        if (auto c = peer_table_check(settings); !c)
            return std::unexpected(SettingsError{K::peer_config, c.error().text()});
    }
    ViewUpdate update;
    {
        std::lock_guard lock(view_mutex_);
        const OverlaySettings& cur = view_->settings();
        // Network, identity and own addresses are fixed for the engine's life. All three are
        // compared before the view is touched, so a refusal leaves the old settings fully in
        // force.
        if (settings.network != cur.network)
            return std::unexpected(SettingsError{K::requires_restart, "the network"});
        if (settings.local_id != cur.local_id)
            return std::unexpected(SettingsError{K::requires_restart, "the node identity"});
        if (settings.local_ipv4 != cur.local_ipv4 || settings.local_ipv6 != cur.local_ipv6)
            return std::unexpected(SettingsError{K::requires_restart, "this node's address"});
        // Computed and published under one lock, so two swaps cannot both start from the same view
        // and lose one's changes.
        update = view_update(*view_, std::move(settings));
        view_ = update.view;
        // Raised after the view is in place: whoever sees the new number and then asks for the
        // view gets this one or a later one.
        view_version_.fetch_add(1, std::memory_order_acq_rel);
    }
    // Has to follow the publication. A connection being adopted at this moment either sees the new
    // view and is refused, or is already in the slot and is closed here.
    for (const auto& slot : update.removed) close_slot(*slot, close_refused, "removed");
    return std::move(update.changes);
}

std::vector<PeerSnapshot> Engine::peer_snapshots() const {
    auto v = view();
    const MonoTime now = clock_();
    std::vector<PeerSnapshot> out;
    // Bounds the loop by the shorter list, so neither index can run past its end.
    const std::size_t n = std::min(v->settings().peers.size(), v->slots().size());
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Peer& p = v->peer(i);
        Slot& slot = *v->slots()[i];
        PeerSnapshot s{p.name, p.id, p.ipv4, p.ipv6, SlotIdle{}, 0, 0, 0, 0, std::nullopt};
        {
            std::lock_guard lock(slot.mutex);
            s.status = slot_status(slot.state, now);
        }
        // The counters are read without the slot's mutex while traffic goes on, so packets and
        // bytes of one snapshot may differ by what passed in between.
        s.tx_packets = slot.tx_packets.get();
        s.tx_bytes = slot.tx_bytes.get();
        s.rx_packets = slot.rx_packets.get();
        s.rx_bytes = slot.rx_bytes.get();
        s.idle = slot.idle_for(started_, now);
        out.push_back(std::move(s));
    }
    return out;
}

// The order matters: the flag first, then the wake-ups, the tasks, the slots and last the device.
// Woken waiters look at the flag, and connections adopted late are refused because of it.
void Engine::stop() {
    stopped_.store(true, std::memory_order_release);
    stop_signal_.notify_all();
    changed_.notify_all();
    std::vector<std::shared_ptr<Task>> tasks;
    {
        std::lock_guard lock(tasks_mutex_);
        // spawn() tests the flag under this same mutex, so a task is either in the list taken here
        // or never starts. Taking the list out lets the cancellations run without the mutex, since
        // they may resume coroutines at once.
        tasks.swap(tasks_);
    }
    for (auto& t : tasks)
        if (!t->done) t->cancel.emit(asio::cancellation_type::terminal);
    auto v = view();
    // Closes with the ordinary code, where a removed peer gets the refusing one, and drops packets
    // still queued.
    for (const auto& slot : v->slots()) close_slot(*slot, close_ordinary, "left");
    // A read parked on the device's reader thread is not cancelled by the stop: closing
    // wakes it, so its coroutine, which holds the engine, ends rather than outliving the
    // executor with the thread still running.
    device_->close();
}

}  // namespace qv::dataplane
