// The `quorvanet-relay` program: a relay server for nodes that cannot reach each other directly.
//
//   quorvanet-relay --listen ADDR:PORT [--name HOST]... [--tls-cert FILE --tls-key FILE]
//                   [--stun-port N] [--no-lookup]

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "relay/protocol.hpp"
#include "relay/server.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: quorvanet-relay --listen ADDR:PORT [--name HOST]... [--tls-cert FILE --tls-key FILE] "
    "[--stun-port N] [--no-lookup]\n"
    "  --listen     the TCP address the relay protocol is served on, e.g. 0.0.0.0:443 or [::]:443\n"
    "  --name       a host name clients dial this relay by (repeatable); default: the listen address\n"
    "  --tls-cert   the certificate chain, PEM (with --tls-key: serve https)\n"
    "  --tls-key    its private key, PEM\n"
    "  --stun-port  the UDP port of address discovery (default 7842; 0: off)\n"
    "  --no-lookup  no address lookup service (by default nodes publish and look up their signed\n"
    "               address records at this relay's URL)\n";

// Returns 2 for a wrong command line, where main returns 1 when certificates or sockets fail. The
// message may quote an argument, so its control characters are escaped before they reach the
// terminal.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "quorvanet-relay: %s\n%.*s", qv::escape_controls(message).c_str(),
                 static_cast<int>(kUsage.size()), kUsage.data());
    return 2;
}

}  // namespace

// Reads the arguments, fills in the relay's names, loads the certificate, opens the sockets and
// only then runs the event loop. Each step that fails ends the program before the next one starts.
int main(int argc, char** argv) {
    qv::log::init();
    std::optional<qv::SocketAddr> listen;
    std::vector<std::string> names;
    std::optional<std::string> cert, key;
    int stun_port = qv::relay::kDiscoveryPort;
    bool lookup = true;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Help wins at once: arguments after it are not looked at, but a wrong one before it has
        // already ended the program.
        if (arg == "--help" || arg == "-h") {
            std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
            return 0;
        }
        if (arg == "--no-lookup") {
            lookup = false;
            continue;
        }
        // Names are checked before values, so an unknown last argument is reported as unknown and
        // not as lacking a value. Whatever passes here takes the next argument as its value.
        if (arg != "--listen" && arg != "--name" && arg != "--tls-cert" && arg != "--tls-key" &&
            arg != "--stun-port")
            return usage_error(fmt::format("unknown argument {}", arg));
        if (i + 1 >= argc) return usage_error(fmt::format("{} needs a value", arg));
        std::string_view value = argv[++i];
        if (arg == "--listen") {
            listen = qv::SocketAddr::parse(value);
            if (!listen)
                return usage_error(
                    fmt::format("--listen {}: not an address with a port, such as 0.0.0.0:443", value));
        } else if (arg == "--name") {
            if (value.empty()) return usage_error("--name needs a host name");
            // Names are kept without port and in lower case, because a client's proof is checked
            // against these exact bytes.
            names.push_back(qv::relay::relay_name_of_host(value));
        } else if (arg == "--tls-cert") {
            cert = std::string(value);
        } else if (arg == "--tls-key") {
            key = std::string(value);
        } else {
            int n = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            // The whole value has to be a number: "78x" stops before its end, "70000" is over the
            // range, and a number too large for an int sets ec.
            if (ec != std::errc() || end != value.data() + value.size() || n < 0 || n > 65535)
                return usage_error(fmt::format("--stun-port {}: not a port number from 0 to 65535", value));
            stun_port = n;
        }
    }
    if (!listen) return usage_error("--listen is needed");
    // Neither file is of use alone, and serving without TLS when only one was given would hide the
    // mistake.
    if (cert.has_value() != key.has_value()) return usage_error("--tls-cert and --tls-key go together");
    // A wildcard address accepts connections on every interface but is not one a client can dial,
    // so it cannot stand in for a name.
    const bool unspecified = listen->ip == qv::IpAddr() || listen->ip == qv::IpAddr::v6({});
    if (names.empty()) {
        if (unspecified)
            return usage_error(
                fmt::format("--listen {} needs --name: the host name clients dial this relay by", *listen));
        names.push_back(qv::relay::relay_name_of_host(listen->ip.to_string()));
    }

    qv::relay::ServerOptions options;
    options.names = names;
    // Emptying the optional turns the service off; otherwise the defaults of ServerOptions stay in
    // force.
    if (!lookup) options.lookup.reset();
    if (cert) {
        // Loaded before any socket is opened, so a bad certificate or key stops the program
        // without a client ever connecting.
        auto c = qv::relay::TlsServerCredentials::load(*cert, *key);
        if (!c) {
            std::fprintf(stderr, "quorvanet-relay: %s\n", qv::escape_controls(c.error().joined()).c_str());
            return 1;
        }
        options.tls = *c;
    }
    // Declared before the server and the signal set, which use it, so it is destroyed after them.
    asio::io_context io;
    qv::relay::Server server(io.get_executor(), options);
    if (auto st = server.listen(*listen); !st) {
        std::fprintf(stderr, "quorvanet-relay: %s\n", qv::escape_controls(st.error().joined()).c_str());
        return 1;
    }
    if (stun_port != 0) {
        // Discovery shares the listen address and differs only in its port; 0 leaves it off.
        qv::SocketAddr udp = *listen;
        udp.port = static_cast<std::uint16_t>(stun_port);
        if (auto st = server.listen_discovery(udp); !st) {
            std::fprintf(stderr, "quorvanet-relay: %s\n", qv::escape_controls(st.error().joined()).c_str());
            return 1;
        }
    }
    qv::log::info("quorvanet_relay", "relay serving",
                  {qv::log::field("listen", server.address()), qv::log::field("tls", cert ? "on" : "off"),
                   qv::log::field("discovery", stun_port ? server.discovery_address().to_string() : "off"),
                   qv::log::field("lookup", lookup ? "on" : "off")});
    // The handler runs inside io.run() on this thread, not in signal context, so it may log and
    // stop the server normally. Its references stay valid because main does not return before
    // run() does.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const asio::error_code&, int) {
        qv::log::info("quorvanet_relay", "stopping");
        server.stop();
        io.stop();
    });
    io.run();
    return 0;
}
