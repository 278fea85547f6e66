#pragma once
// The DNS server's transport: per local address one UDP socket and one TCP listener, bound to
// the interface, each with its loop; one task per UDP question and per TCP connection. At most
// 256 questions of one server are answered at once and at most 256 TCP connections are held;
// past either, a question is dropped and a connection closed at once, never queued. The loops
// run on a context of their own, apart from the data plane's.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/async/task_set.hpp"
#include "base/error.hpp"
#include "base/ip.hpp"
#include "dns/front.hpp"
#include "dns/upstream.hpp"

namespace qv::dns {

inline constexpr int kInFlightMax = 256;
// Each connection holds a descriptor and may idle 10 s per message: without a bound a member
// could take every descriptor of the daemon.
inline constexpr int kConnectionsMax = 256;

struct Limits {
    std::atomic<int> questions{0};
    std::atomic<int> connections{0};
};

// The loops of one bind and the threads that run them; dropping it stops them all.
class Tasks {
public:
    explicit Tasks(std::size_t threads = 2);
    ~Tasks();
    Tasks(const Tasks&) = delete;
    Tasks& operator=(const Tasks&) = delete;

    asio::any_io_executor executor() { return io_.get_executor(); }
    void start(asio::awaitable<void> loop, std::string name);
    std::size_t loops() const { return loops_.size(); }
    std::size_t threads() const { return thread_count_; }
    const std::shared_ptr<Limits>& limits() const { return limits_; }
    const std::shared_ptr<UpstreamCounts>& upstream_counts() const { return upstream_counts_; }

private:
    async::Context io_;
    std::shared_ptr<Limits> limits_ = std::make_shared<Limits>();
    std::shared_ptr<UpstreamCounts> upstream_counts_ = std::make_shared<UpstreamCounts>();
    std::vector<std::unique_ptr<async::TaskSet>> loops_;
    std::vector<std::thread> threads_;
    std::size_t thread_count_;
};

struct BindRequest {
    std::string device;
    std::vector<IpAddr> addresses;
};

// What a server answers with: the front, or the view service (only its askers are heard).
struct Served {
    std::shared_ptr<Front> front;
    std::shared_ptr<ViewService> view;
};

// Binds every address (UDP then TCP) before any loop starts; a failure closes what was made
// and names the socket: "the DNS server's UDP socket at {}" or "... TCP socket at {}".
Result<std::unique_ptr<Tasks>> dns_server_bind(Served served, std::uint16_t port, const BindRequest& request);
// The front (kind 0) on port 53, or the view service (kind 1) on port 5053.
Result<std::unique_ptr<Tasks>> dns_server_bind(Kind kind, std::shared_ptr<Front> front, std::uint16_t port,
                                               const BindRequest& request);
Result<std::unique_ptr<Tasks>> dns_server_bind(std::shared_ptr<ViewService> service, std::uint16_t port,
                                               const BindRequest& request);

}  // namespace qv::dns
