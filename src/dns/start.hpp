#pragma once
// The network's DNS front started: the shared front built from its settings and bound on port 53
// of the given addresses. Dropping the `FrontServer` stops its loops and their questions.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "dns/front.hpp"
#include "dns/server.hpp"

namespace qv::dns {

struct FrontServer {
    std::shared_ptr<Front> front;
    std::unique_ptr<Tasks> _tasks;
};

struct FrontStart {
    Settings settings;
    control::NetworkId network{};
    control::Definition definition;  // its members give the views' routers their addresses
    BindRequest bind;
    std::string device;
    std::function<bool(std::string_view)> given_up;  // empty: no router is given up
    std::uint16_t port = kFrontPort;                 // tests bind elsewhere
};

// Logs INFO "the network's DNS server answers (ADR 0031)" once bound; a failed bind logs nothing.
Result<FrontServer> dns_front_start(FrontStart start);

// The view service bound; dropping it stops its loops and their questions.
struct ViewServer {
    std::shared_ptr<ViewService> view;
    std::unique_ptr<Tasks> _tasks;
};

}  // namespace qv::dns
