/*
 * Looks up host names without blocking the caller's executor. SystemResolver::lookup() hands
 * getaddrinfo to a BlockingQueue of detached threads, sleeps on a timer and is woken when the
 * answer is posted back. resolver_lookup_ip() runs both families side by side and merges what they
 * give. SharedResolver lets the resolver in use be replaced while callers still work with the
 * earlier one.
 */
#include "base/resolver.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/text.hpp"

namespace qv {

SharedResolver::SharedResolver(std::shared_ptr<Resolver> held) : held_(std::move(held)) {}

// Hands out a counted reference, so a caller keeps its resolver alive even if reset() replaces it
// meanwhile.
std::shared_ptr<Resolver> SharedResolver::get() const {
    std::lock_guard lock(mutex_);
    return held_;
}

void SharedResolver::reset() {
    // The new resolver is made outside the lock; a reset that raced this one is replaced.
    auto fresh = get()->reset();
    std::lock_guard lock(mutex_);
    held_ = std::move(fresh);
}

void SharedResolver::clear_cache() const { get()->clear_cache(); }

std::string SharedResolver::format() const { return get()->format(); }

// Each thread holds its own reference to the State and none to the queue object, so a thread stuck
// in a slow job may outlive the queue. At least one thread is started even for a count of 0, as
// accepted jobs would otherwise never run.
BlockingQueue::BlockingQueue(std::size_t threads, std::size_t queue)
    : state_(std::make_shared<State>()), queue_(queue) {
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i)
        std::thread([state = state_] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(state->mutex);
                    state->wake.wait(lock, [&] { return state->stopped || !state->jobs.empty(); });
                    // The wait ends with no job only after a stop, so this is the thread's way
                    // out.
                    if (state->jobs.empty()) return;
                    job = std::move(state->jobs.front());
                    state->jobs.pop_front();
                }
                // Run after the lock is released, so a slow job holds up neither submit() nor the
                // other threads.
                job();
            }
        }).detach();
}

// Drops the jobs not yet started and wakes the threads so that idle ones end. It does not wait for
// a job already running, which finishes on its detached thread.
BlockingQueue::~BlockingQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
        state_->jobs.clear();
    }
    state_->wake.notify_all();
}

// Refuses instead of blocking when the queue is full. Only waiting jobs count, not running ones:
// with 2 threads and a queue of 4, up to 6 jobs can be in hand. A limit of 0 refuses every job.
bool BlockingQueue::submit(std::function<void()> job) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped || state_->jobs.size() >= queue_) return false;
        state_->jobs.push_back(std::move(job));
    }
    state_->wake.notify_one();
    return true;
}

namespace {

Result<std::vector<IpAddr>> addresses_of(const std::string& host, int family) {
    addrinfo hints{};
    hints.ai_family = family;
    // Without a socket type getaddrinfo lists an address once per type; repeats that still turn up
    // are dropped in the loop below, which keeps the order of first appearance.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    const std::string shown = escape_controls(host);
    if (rc == EAI_SYSTEM) return fail_os(errno, fmt::format("looking up {}", shown));
    if (rc != 0) return fail("looking up {}: {}", shown, ::gai_strerror(rc));
    std::vector<IpAddr> out;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        std::optional<IpAddr> ip;
        if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
            std::array<std::uint8_t, 4> b{};
            std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, 4);
            ip = IpAddr::v4(b);
        } else if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6)) {
            std::array<std::uint8_t, 16> b{};
            std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
            ip = IpAddr::v6(b);
        }
        if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
    }
    ::freeaddrinfo(found);
    if (out.empty()) return fail("looking up {}: no address", shown);
    return out;
}

}  // namespace

SystemResolver::SystemResolver(Limits limits)
    : limits_(limits), queue_(std::make_shared<BlockingQueue>(limits.threads, limits.queue)) {}

std::string SystemResolver::format() const {
    return fmt::format("SystemResolver {{ threads: {}, queue: {} }}", limits_.threads, limits_.queue);
}

std::shared_ptr<Resolver> SystemResolver::reset() const {
    // Nothing is cached; the threads are shared.
    return std::shared_ptr<Resolver>(new SystemResolver(limits_, queue_));
}

asio::awaitable<Result<std::vector<IpAddr>>> SystemResolver::lookup(std::string host, int family) {
    auto ex = co_await asio::this_coro::executor;
    // The answer comes back on the caller's executor, where it wakes the timer; the state is
    // shared because the lookup may end after its caller gave up.
    struct Wait {
        // Set to the end of time, so in practice only a cancel ends the wait.
        explicit Wait(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
        asio::steady_timer timer;
        std::optional<Result<std::vector<IpAddr>>> result;
    };
    auto wait = std::make_shared<Wait>(ex);
    const bool queued = queue_->submit([wait, host, family, ex]() mutable {
        auto r = addresses_of(host, family);
        asio::post(ex, [wait = std::move(wait), r = std::move(r)]() mutable {
            wait->result = std::move(r);
            wait->timer.cancel();
        });
    });
    if (!queued) co_return fail("looking up {}: too many lookups are waiting", escape_controls(host));
    // cancel() wakes only a wait that has already begun, so an answer that is already here must be
    // noticed before sleeping.
    if (!wait->result) {
        asio::error_code ec;
        // A cancelled wait completes with an error, which goes into `ec` instead of being thrown.
        // It is not read, because whether `result` is set tells an answer from a cancelled caller.
        co_await wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // Woken without an answer, so the wait itself was cancelled. A getaddrinfo under way still
    // runs to its end and leaves its result in the shared Wait.
    if (!wait->result) co_return fail("looking up {}: cancelled", escape_controls(host));
    co_return std::move(*wait->result);
}

asio::awaitable<Result<std::vector<IpAddr>>> SystemResolver::lookup_ipv4(std::string host) {
    return lookup(std::move(host), AF_INET);
}

asio::awaitable<Result<std::vector<IpAddr>>> SystemResolver::lookup_ipv6(std::string host) {
    return lookup(std::move(host), AF_INET6);
}

asio::awaitable<Result<std::vector<TxtRecord>>> SystemResolver::lookup_txt(std::string host) {
    co_return fail("looking up TXT records of {}: the system's resolver has no such lookup",
                   escape_controls(host));
}

// Takes the resolver by reference, so the caller must keep it alive until the coroutine ends.
asio::awaitable<Result<std::vector<IpAddr>>> resolver_lookup_ip(Resolver& resolver, std::string host) {
    using namespace asio::experimental::awaitable_operators;
    auto v4 = resolver.lookup_ipv4(host);
    auto v6 = resolver.lookup_ipv6(host);
    // Waits for both. A failed lookup comes back as a Result value, not an exception, so it does
    // not cut the other family short.
    auto [four, six] = co_await (std::move(v4) && std::move(v6));
    std::vector<IpAddr> out;
    // IPv4 addresses come first, and one family is enough: if IPv4 gives two addresses and IPv6
    // fails, the two are returned and the error is dropped.
    if (four) out = std::move(*four);
    if (six) out.insert(out.end(), six->begin(), six->end());
    if (!out.empty()) co_return out;
    // With no address at all, IPv4's error is reported before IPv6's; the last message is for two
    // lookups that both succeeded with empty lists.
    if (!four) co_return std::unexpected(std::move(four).error());
    if (!six) co_return std::unexpected(std::move(six).error());
    co_return fail("looking up {}: no address", escape_controls(host));
}

}  // namespace qv
