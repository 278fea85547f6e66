// Cost of one node transaction on a full definition: 1000 members, each letting out 16
// prefixes and leaving out 16, so every apply copies the nodes and checks them all again.
// Also the cost of one customer transaction with 50000 customers (touches one entry).

#include <chrono>
#include <cstdio>
#include <string>

#include "build_info.hpp"
#include "control/apply.hpp"

using namespace qv;
using namespace qv::control;

namespace {

NodeId id_of(std::uint32_t n) {
    NodeId id{};
    id[0] = static_cast<std::uint8_t>(n);
    id[1] = static_cast<std::uint8_t>(n >> 8);
    id[2] = static_cast<std::uint8_t>(n >> 16);
    id[3] = 1;
    return id;
}

IpPrefix v4(std::uint32_t a, std::uint8_t len) { return IpPrefix(IpAddr::v4(a), len); }

template <class F>
double per_call_us(int n, F f) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) f(i);
    const std::chrono::duration<double, std::micro> dt = std::chrono::steady_clock::now() - t0;
    return dt.count() / n;
}

}  // namespace

int main() {
    qv::bench::print_build_info();
    Definition d = definition_new(NetworkId{});
    d.pool = v4(0x0a010000, 16);  // 10.1.0.0/16
    for (std::uint32_t i = 0; i < max_nodes; ++i) {
        Node n;
        n.id = id_of(i);
        n.name = "node-" + std::to_string(i);
        n.ipv4 = IpAddr::v4(0x0a010001 + i);
        n.tags = {"a", "b"};
        for (std::uint32_t k = 0; k < 16; ++k) {
            n.routes.push_back(v4(0xc0000000u + (i << 12) + (k << 8), 24));
            n.leaves_out.push_back(Destination::prefix(v4(0xc0000000u + (i << 12) + (k << 8), 25)));
        }
        d.nodes.push_back(std::move(n));
    }
    if (auto r = definition_check(d); !r) {
        std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
        return 1;
    }
    const double node_tx = per_call_us(200, [&](int i) {
        auto r = apply_transaction(d, SetTags{id_of(static_cast<std::uint32_t>(i) % max_nodes), {"c"}});
        if (!r) std::abort();
    });
    for (std::uint32_t i = 0; i + 1 < max_customers; ++i)
        d.customers.by_id.emplace(id_of(100000 + i), std::nullopt);
    const double customer_tx = per_call_us(10000, [&](int i) {
        const Transaction tx = i % 2 == 0 ? Transaction(AddCustomer{id_of(1 << 20), std::nullopt})
                                          : Transaction(RemoveCustomer{id_of(1 << 20)});
        if (!apply_transaction(d, tx)) std::abort();
    });
    std::printf("definition_apply: 1000 members with 16 routes and 16 left out each\n");
    std::printf("  node transaction (copy and full check): %.0f us\n", node_tx);
    std::printf("  customer transaction with 50000 customers: %.2f us\n", customer_tx);
}
