#include "cli/dispatch.hpp"

#include <csignal>
#include <limits>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/overloaded.hpp"
#include "base/text.hpp"
#include "cli/attach_command.hpp"
#include "cli/daemon_request.hpp"
#include "cli/exit_command.hpp"
#include "cli/owner/commands.hpp"
#include "cli/owner_daemon.hpp"
#include "cli/report.hpp"
#include "cli/service/commands.hpp"
#include "cli/service/daemon_program.hpp"
#include "cli/service/detach.hpp"
#include "cli/view/replies.hpp"

namespace qv::cli {

namespace {

// The reply as read. As JSON it is written again by the daemon's own writer, so a key the reader
// skipped is nowhere in it; the C1 controls, which the writer copies, are written as \u escapes
// (the same JSON) so that they never reach a terminal, which may act on them as on ESC. DEL
// stays the byte the writer wrote: terminals ignore it.
std::string json_for_terminal(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        const auto c = static_cast<unsigned char>(json[i]);
        if (c == 0xc2 && i + 1 < json.size() && static_cast<unsigned char>(json[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(json[i + 1]) <= 0x9f) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(json[i + 1]));
            ++i;
        } else {
            out += json[i];
        }
    }
    return out;
}

void print_reply(bool json, const ipc::Reply& reply, CliRuntime& rt) {
    if (!json) {
        reply_view(rt.out, reply);
        return;
    }
    std::string line;
    ipc::api_reply_write_json(line, reply);
    line = json_for_terminal(line);
    line += '\n';
    view_write_text(rt.out, line);
}

// The commands that are one request to the daemon and the printing of its reply, each with the
// request it asks. A command listed here needs nothing else to be carried out.
constexpr overloaded request_of{
    [](const Status&) -> ipc::Request { return ipc::req::Status{}; },
    [](const KeepClosed&) -> ipc::Request { return ipc::req::Restarting{}; },
    [](const Peers&) -> ipc::Request { return ipc::req::Peers{}; },
    [](const Reload&) -> ipc::Request { return ipc::req::Reload{}; },
    [](const Members&) -> ipc::Request { return ipc::req::Members{}; },
    [](const Links&) -> ipc::Request { return ipc::req::Links{}; },
    [](const Route& c) -> ipc::Request { return ipc::req::Route{c.address}; },
    [](const Join& c) -> ipc::Request { return ipc::req::Join{c.ticket}; },
    [](const Leave&) -> ipc::Request { return ipc::req::Leave{}; },
    [](const Customers&) -> ipc::Request { return ipc::req::Customers{}; },
};

template <class C>
concept OneRequest = std::is_invocable_v<decltype(request_of), const C&>;

// A reply as it came, for every command but customers.
void show_reply(const auto&, bool json, ipc::Reply& reply, CliRuntime& rt) { print_reply(json, reply, rt); }

// Without JSON the customers reply is shown by its table, which may leave out the customers that
// are not attached; with JSON those are dropped from the list itself.
void show_reply(const Customers& c, bool json, ipc::Reply& reply, CliRuntime& rt) {
    auto* info = std::get_if<ipc::CustomersInfo>(&reply);
    if (!info) {
        print_reply(json, reply, rt);
        return;
    }
    if (!json) {
        view_customers_table(rt.out, *info, c.attached);
        return;
    }
    if (c.attached)
        std::erase_if(info->customers, [](const ipc::PeerInfo& p) {
            return !std::holds_alternative<ipc::conn::Connected>(p.connection);
        });
    print_reply(true, reply, rt);
}

template <OneRequest C>
qv::Status ask_and_show(const Cli& cli, const C& command, CliRuntime& rt) {
    QV_TRY(ipc::Reply reply, daemon_request(cli.socket, request_of(command)));
    show_reply(command, cli.json, reply, rt);
    return {};
}

qv::Status ping(const Cli& cli, const Ping& p, CliRuntime& rt) {
    const ipc::Request request = ipc::req::Ping{p.peer, seconds_to_ms(p.timeout)};
    std::optional<Error> last;
    bool answered = false;
    for (std::uint32_t i = 0; i < p.count; ++i) {
        if (i > 0) rt.sleep(std::chrono::seconds(1));
        auto reply = daemon_request(cli.socket, request);
        if (reply) {
            print_reply(cli.json, *reply, rt);
            answered = true;
        } else {
            rt.err(fmt::format("no answer: {}\n", reply.error().joined()));
            last = std::move(reply).error();
        }
    }
    if (answered || !last) return {};
    return std::unexpected(std::move(*last));
}

qv::Status set_hash(const Hash& h, CliRuntime& rt) {
    QV_TRY(const std::string hash, set_hash_of_file(h.file));
    view_print_line(rt.out, hash);
    return {};
}

// The owner's lines as they come: items on standard output, notes on standard error, each with
// its control characters escaped (names and texts may come from a chain someone else signed).
OwnerOutput owner_output(CliRuntime& rt) {
    return OwnerOutput([&rt](const OwnerLine& line) {
        std::string_view text = line.text;
        if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        if (line.channel == OwnerChannel::item) view_print_str_line(rt.out, text);
        else rt.err(escape_controls_but_lines(text) + "\n");
    });
}

qv::Status network(const std::filesystem::path& socket, const Network& n, CliRuntime& rt) {
    OwnerOutput out = owner_output(rt);
    // With --offline the owner store works alone: the daemon is neither asked nor told.
    std::optional<ApiOwnerDaemon> daemon;
    if (!n.offline) daemon.emplace(socket);
    OwnerContext ctx{.networks_dir = n.dir,
                     .daemon = daemon ? &*daemon : nullptr,
                     .force = n.force,
                     .out = &out};
    auto signed_done = [](Result<OwnerSigned> r) -> qv::Status {
        if (!r) return std::unexpected(std::move(r).error());
        return {};
    };
    return std::visit(
        [&](const auto& c) -> qv::Status {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, NetworkCreate>)
                return signed_done(network_create(ctx, c.name, c.pool));
            if constexpr (std::is_same_v<C, NetworkAdd>)
                return signed_done(network_add(ctx, c.network, c.node, c.id, c.ipv4, c.tags));
            if constexpr (std::is_same_v<C, NetworkRemove>)
                return signed_done(network_remove(ctx, c.network, c.node));
            if constexpr (std::is_same_v<C, NetworkRoutes>)
                return signed_done(
                    network_routes(ctx, c.network, c.node, c.routes, c.exit, c.sets, c.leaves_out));
            if constexpr (std::is_same_v<C, NetworkSet>)
                return signed_done(network_set(ctx, c.network, c.name, c.file));
            if constexpr (std::is_same_v<C, NetworkList>) return network_list(ctx, c.network, c.customers);
            if constexpr (std::is_same_v<C, NetworkCustomer>)
                return std::visit(
                    [&](const auto& cc) -> qv::Status {
                        using CC = std::decay_t<decltype(cc)>;
                        if constexpr (std::is_same_v<CC, CustomerAdd>)
                            return signed_done(
                                network_customer_add(ctx, cc.network, cc.id, cc.ipv4, cc.routers, cc.hints));
                        if constexpr (std::is_same_v<CC, CustomerRemove>)
                            return signed_done(network_customer_remove(ctx, cc.network, cc.id));
                        if constexpr (std::is_same_v<CC, CustomerPool>)
                            return signed_done(network_customer_pool(ctx, cc.network, cc.pool));
                    },
                    c.command);
            if constexpr (std::is_same_v<C, NetworkPublish>) return network_publish(ctx, c.network);
            if constexpr (std::is_same_v<C, NetworkTicket>) return network_ticket(ctx, c.network, c.contact);
        },
        n.command);
}

}  // namespace

qv::Status run_command(const Cli& cli, CliRuntime& rt) {
    return std::visit(
        [&](const auto& c) -> qv::Status {
            using C = std::decay_t<decltype(c)>;
            if constexpr (OneRequest<C>) return ask_and_show(cli, c, rt);
            if constexpr (std::is_same_v<C, Ping>) return ping(cli, c, rt);
            if constexpr (std::is_same_v<C, Set>) return set_hash(std::get<Hash>(c.command), rt);
            if constexpr (std::is_same_v<C, Stop>) return service_stop_or_start(c.unit, false, rt);
            if constexpr (std::is_same_v<C, Start>) return service_stop_or_start(c.unit, true, rt);
            if constexpr (std::is_same_v<C, Restart>) return service_restart(cli.socket, c.unit, rt);
            if constexpr (std::is_same_v<C, Detach>) return detach_command(cli.socket, c, rt);
            if constexpr (std::is_same_v<C, Attach>) return attach_command(cli.socket, c, rt);
            if constexpr (std::is_same_v<C, Exit>) return exit_command(cli.socket, c.config, c.member, rt);
            if constexpr (std::is_same_v<C, Report>) {
                // Problems are written into the report: it always ends well, unless its output fails.
                report_command(cli.socket, c.unit, c.is_private, rt);
                return qv::Status{};
            }
            if constexpr (std::is_same_v<C, Network>) return network(cli.socket, c, rt);
        },
        cli.command);
}

int cli_main(int argc, char** argv) {
    // A reader that went away shows as EPIPE on the write, which ends the run with status 141.
    std::signal(SIGPIPE, SIG_IGN);
    const Cli cli = cli_parse_command_line(argc, argv);
    CliRuntime rt;
    rt.err = [](std::string_view text) { write_whole(STDERR_FILENO, text); };
    rt.sleep = [](std::chrono::milliseconds s) { std::this_thread::sleep_for(s); };
    rt.daemon_program = daemon_program_path();
    if (auto done = run_command(cli, rt); !done) {
        rt.err(fmt::format("quorvanet: {}\n", done.error().joined()));
        return 1;
    }
    return 0;
}

}  // namespace qv::cli
