#pragma once
// Short texts that replies and log records give a few values: a node id's short form, where
// names outside the network are answered, the names along a route's `via`, and the path of a
// peer connection as the API reports it.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/socket_addr.hpp"
#include "ipc/records.hpp"

namespace qv::ipc {

// Where names outside the network are answered: here, or a member's view.
struct Abroad {
    std::optional<std::string> router;  // none: here
    friend bool operator==(const Abroad&, const Abroad&) = default;
};
// "here", or "gw's view".
std::string abroad_text(const Abroad& a);

// One entry of a route's `via`: the uplink, or a member by name.
struct Uplink {
    friend bool operator==(const Uplink&, const Uplink&) = default;
};
using Via = std::variant<Uplink, std::string>;
// The member's names unchanged, "uplink" for the uplink, in order.
std::vector<std::string> via_names(const std::vector<Via>& via);

// A span of time as seconds and nanoseconds, as the endpoint measures it.
struct SecsNanos {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;  // below 1000000000
};
// Whole microseconds (seconds times 1000000 plus the nanoseconds divided by 1000, the remainder
// dropped), saturating at the largest 64-bit value.
std::uint64_t whole_micros(SecsNanos d);

// The endpoint's record of one path, as the API reports it.
struct PathRecord {
    struct Relay {
        std::string url;
    };
    struct Other {
        std::string text;
    };
    std::variant<SocketAddr, Relay, Other> addr;
    std::optional<SecsNanos> rtt;  // none: not measured
    PathStats stats;
};
// kind and addr from the address, rtt_us in whole microseconds (saturating), stats always.
PathInfo path_info(const PathRecord& path);

// What a reader expected where a record of the configuration or a request belongs: "struct Lan",
// "struct Endpoint", "struct variant Request::Ping".
enum class Expected : std::uint8_t {
    config,
    access_router,
    uplink,
    lan,
    socks,
    dns,
    resolver,
    forwarding,
    written_route,
    set_config,
    access,
    hint,
    interface,
    endpoint,
    request_ping,
    request_publish,
    request_route,
    request_join,
};
std::string_view expected_text(Expected e);

}  // namespace qv::ipc
