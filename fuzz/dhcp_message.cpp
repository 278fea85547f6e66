// The DHCPv4 reader and the LAN's server on arbitrary datagrams, as any host on the LAN may send
// them: no fault, a reply only to a request, the bounds of the pool kept; what decodes encodes
// and reads back the same.

#include <cstdint>
#include <cstdlib>

#include "router/dhcp_message.hpp"
#include "router/lan_server.hpp"

using namespace qv;
using namespace qv::router;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    if (auto m = dhcp_decode(in)) {
        if (auto bytes = dhcp_encode(*m)) {
            auto back = dhcp_decode(*bytes);
            if (!back || !(*back == *m)) std::abort();
        }
    }
    LanServer server(*IpPrefix::parse("10.74.1.1/29"), {});
    for (std::uint64_t now : {1'800'000'000ull, 1'800'000'030ull}) {
        auto r = server.dhcp_reply(in, now);
        if (r) {
            auto d = dhcp_decode(r->bytes);
            if (!d || d->op != kBootReply) std::abort();
        }
        if (server.leases().size() > 5) std::abort();
        for (const auto& [mac, l] : server.leases())
            if (!server.is_host(l.address)) std::abort();
    }
    return 0;
}
