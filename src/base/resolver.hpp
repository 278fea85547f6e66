#pragma once
// The daemon's own name lookups behind one interface: the endpoint, its relay client, the
// stream exit and the local proxy ask a Resolver and never the C library directly, so that a
// node whose default route enters the overlay can put a resolver of its own in front.
//
// SharedResolver is the handle those users hold: reset() replaces what it holds by that
// resolver's reset(), and a lookup already running keeps the resolver it started with.
//
// SystemResolver is the host's resolver (getaddrinfo, unmarked sockets), run on a few threads
// of its own with a bounded queue: getaddrinfo cannot be cancelled, so a name that never
// resolves ties up one of these threads, never the pool the rest of the process shares, and a
// full queue refuses at once.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/ip.hpp"

namespace qv {

// One TXT record: its character strings in order.
using TxtRecord = std::vector<std::string>;

class Resolver {
public:
    virtual ~Resolver() = default;
    // For logs: the type's name and its settings.
    virtual std::string format() const = 0;
    virtual asio::awaitable<Result<std::vector<IpAddr>>> lookup_ipv4(std::string host) = 0;
    virtual asio::awaitable<Result<std::vector<IpAddr>>> lookup_ipv6(std::string host) = 0;
    virtual asio::awaitable<Result<std::vector<TxtRecord>>> lookup_txt(std::string host) = 0;
    // Forgets cached answers; nothing when there is no cache.
    virtual void clear_cache() = 0;
    // A fresh resolver of the same settings; this one does not change.
    virtual std::shared_ptr<Resolver> reset() const = 0;
};

// Thread-safe.
class SharedResolver {
public:
    explicit SharedResolver(std::shared_ptr<Resolver> held);
    std::shared_ptr<Resolver> get() const;
    void reset();
    void clear_cache() const;
    std::string format() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<Resolver> held_;  // guarded by mutex_
};

// Blocking jobs on threads of their own. The threads are detached: a job blocked in the C
// library never holds up the process's exit.
class BlockingQueue {
public:
    BlockingQueue(std::size_t threads, std::size_t queue);
    ~BlockingQueue();
    BlockingQueue(const BlockingQueue&) = delete;
    BlockingQueue& operator=(const BlockingQueue&) = delete;
    // False, and `job` dropped, when `queue` jobs already wait.
    bool submit(std::function<void()> job);

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> jobs;  // guarded by mutex
        bool stopped = false;                    // guarded by mutex
    };
    std::shared_ptr<State> state_;
    std::size_t queue_;
};

class SystemResolver final : public Resolver {
public:
    struct Limits {
        std::size_t threads = 4;
        std::size_t queue = 64;
    };
    explicit SystemResolver(Limits limits);
    SystemResolver() : SystemResolver(Limits{}) {}

    std::string format() const override;
    // The caller's executor must run its handlers one at a time (a strand or a context of one
    // thread): the answer is posted back to it.
    asio::awaitable<Result<std::vector<IpAddr>>> lookup_ipv4(std::string host) override;
    asio::awaitable<Result<std::vector<IpAddr>>> lookup_ipv6(std::string host) override;
    asio::awaitable<Result<std::vector<TxtRecord>>> lookup_txt(std::string host) override;
    void clear_cache() override {}
    std::shared_ptr<Resolver> reset() const override;

private:
    SystemResolver(Limits limits, std::shared_ptr<BlockingQueue> queue)
        : limits_(limits), queue_(std::move(queue)) {}
    asio::awaitable<Result<std::vector<IpAddr>>> lookup(std::string host, int family);

    Limits limits_;
    std::shared_ptr<BlockingQueue> queue_;
};

// The IPv4 and the IPv6 addresses of `host`, asked at once, IPv4 first; an error only when both
// lookups fail (the IPv4 one's then) or neither gives an address.
asio::awaitable<Result<std::vector<IpAddr>>> resolver_lookup_ip(Resolver& resolver, std::string host);

}  // namespace qv
