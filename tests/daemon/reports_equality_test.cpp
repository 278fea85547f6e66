// The configuration's route and access-router entries under the one equality of the reload's
// and the ticket renewal's decisions: order matters, and a relay URL compares by its text.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/config/config.hpp"
#include "ipc/equality.hpp"

namespace qv::daemon {
namespace {

using config::AccessRouter;
using config::RouterRoute;

bool routers_equal(const std::vector<AccessRouter>& a, const std::vector<AccessRouter>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!ipc::fields_equal(a[i], b[i], &AccessRouter::name, &AccessRouter::id, &AccessRouter::relay,
                               &AccessRouter::direct))
            return false;
    return true;
}

config::RelayUrl url(const char* text) { return std::make_shared<const Url>(*Url::parse(text)); }

AccessRouter router(const char* name, std::uint8_t id, std::optional<config::RelayUrl> relay,
                    const char* direct) {
    AccessRouter r;
    r.name = name;
    r.id.fill(id);
    r.relay = std::move(relay);
    r.direct = {*SocketAddr::parse(direct)};
    return r;
}

TEST(ReportsEquality, AccessRouters) {
    const auto relay = url("https://relay.example/");
    const std::vector<AccessRouter> held{router("r1", 1, relay, "192.0.2.1:7000"),
                                         router("r2", 2, std::nullopt, "192.0.2.2:7000")};
    auto copy_other_url_object = held;
    copy_other_url_object[0].relay = url("https://relay.example/");
    auto relay_changed = held;
    relay_changed[0].relay = url("https://relay2.example/");
    auto relay_dropped = held;
    relay_dropped[0].relay.reset();
    auto direct_changed = held;
    direct_changed[1].direct = {*SocketAddr::parse("192.0.2.2:7001")};
    auto swapped = std::vector<AccessRouter>{held[1], held[0]};
    auto id_changed = held;
    id_changed[1].id.back() = 9;
    struct Case {
        const char* what;
        std::vector<AccessRouter> b;
        bool equal;
    };
    const Case cases[] = {
        {"the same entries", held, true},
        {"the same relay URL in another object", copy_other_url_object, true},
        {"a relay URL changed", relay_changed, false},
        {"a relay URL dropped", relay_dropped, false},
        {"a direct address changed", direct_changed, false},
        {"the order swapped", swapped, false},
        {"an id changed in its last byte", id_changed, false},
        {"one router fewer", {held[0]}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(routers_equal(held, c.b), c.equal) << c.what;
}

TEST(ReportsEquality, WrittenRoutesInAnotherOrderDiffer) {
    const RouterRoute to_prefix{{*IpPrefix::parse("10.0.0.0/8")}, {{"r1"}, {std::nullopt}}};
    const RouterRoute to_set{{std::string("web")}, {{"r2"}}};
    const RouterRoute set_named_like_prefix{{std::string("10.0.0.0/8")}, {{"r1"}, {std::nullopt}}};
    const RouterRoute uplink_first{{*IpPrefix::parse("10.0.0.0/8")}, {{std::nullopt}, {"r1"}}};
    using Routes = std::vector<RouterRoute>;
    EXPECT_TRUE(ipc::equal(Routes{to_prefix, to_set}, Routes{to_prefix, to_set}));
    EXPECT_FALSE(ipc::equal(Routes{to_prefix, to_set}, Routes{to_set, to_prefix}));
    EXPECT_FALSE(ipc::equal(Routes{to_prefix}, Routes{set_named_like_prefix}));
    EXPECT_FALSE(ipc::equal(Routes{to_prefix}, Routes{uplink_first}));
    EXPECT_TRUE(ipc::equal(Routes{}, Routes{}));
    EXPECT_FALSE(ipc::equal(Routes{}, Routes{to_set}));
}

}  // namespace
}  // namespace qv::daemon
