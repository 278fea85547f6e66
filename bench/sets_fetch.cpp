// Sets between routers: one router fetching a set of 100,000 prefixes from another on loopback
// (IPv4, about 1.5 MB of text, and IPv6, 4.4 MB), then four fetching it at once; then a state
// directory of 64 kept sets of 100,000 prefixes: the read-back, rebuilding the served store, and
// a keep after a network state that changes no set.
//
//   bench_sets_fetch [kept sets]
//
// Both sides run on one thread, so the CPU figure is both sides together.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "blobs/blobs.hpp"
#include "build_info.hpp"
#include "control/prefix_set.hpp"
#include "daemon/access/router.hpp"
#include "daemon/sets/ask.hpp"
#include "daemon/sets/keeper.hpp"
#include "daemon/sets/kept.hpp"
#include "daemon/sets/server.hpp"

using namespace qv;
using namespace qv::daemon;
using Steady = std::chrono::steady_clock;

namespace {

crypto::SecretKey key(std::uint8_t n) {
    crypto::Seed s{};
    s.fill(n);
    return crypto::SecretKey::from_seed(s);
}

// Port 0 lets the system pick a free port, so the real address is known only after the bind, from
// bound_sockets. A failed bind ends the process, so callers need no check.
std::shared_ptr<p2p::Endpoint> make(asio::io_context& io, std::uint8_t k) {
    p2p::EndpointConfig cfg{key(k), {p2p::SocketAddr(asio::ip::address_v4::loopback(), 0)},
                            0,      std::nullopt,
                            {},     {},
                            {}};
    cfg.alpns.push_back(Bytes(blobs::kLabel.begin(), blobs::kLabel.end()));
    auto ep = p2p::Endpoint::bind(io.get_executor(), std::move(cfg));
    if (!ep) {
        std::fprintf(stderr, "bind: %s\n", ep.error().joined().c_str());
        std::exit(1);
    }
    return *ep;
}

std::string set_text(bool v6, unsigned salt) {
    std::string out;
    for (unsigned i = 0; i < 100000; ++i) {
        if (v6)
            out += fmt::format("ffff:ffff:ffff:ffff:ffff:{:04x}:{:04x}:{:04x}/124\n", 0x1000 + salt,
                               0x1000 + (i >> 8), 0x1000 + ((i & 0xff) << 4));
        else out += fmt::format("{}.{}.{}.{}/32\n", 11 + salt, i >> 16, (i >> 8) & 0xff, i & 0xff);
    }
    return out;
}

// The hash comes from the parse; it is what a fetch asks for and what the network state lists for
// the set.
access::Set parsed_set(const std::string& name, const std::string& text) {
    auto p = control::prefix_set_parse(text).value();
    return access::Set{name, p.prefixes, p.hash};
}

// User and system time of the whole process so far; callers subtract two readings.
double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A high-water mark that never falls, so a difference shows only growth past the earlier peak. The
// IPv6 fetches run after the IPv4 ones and start from the peak those left.
long peak_kb() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Each connection gets a coroutine of its own, so one slow asker does not hold up the next accept.
// A failed accept ends the loop.
asio::awaitable<void> serve_loop(std::shared_ptr<p2p::Endpoint> ep,
                                 std::shared_ptr<sets::SetServerSlot> slot) {
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto in = co_await ep->accept();
        if (!in) co_return;
        asio::co_spawn(ex, sets::sets_serve_connection(slot, in->connection), asio::detached);
    }
}

// Gives the keeper a router to read and replace, and answers each table update with success after
// counting it. Nothing is computed or written to a table.
class StillGate final : public sets::SetsGate {
public:
    explicit StillGate(std::shared_ptr<const access::Router> r) : router_(std::move(r)) {}
    std::shared_ptr<const access::Router> router() const override { return router_; }
    Status update_sets_table(const access::Router&) override {
        ++requests;
        return {};
    }
    // Swaps the pointer and leaves the old router as it was, so whoever still holds it sees no
    // change.
    void install(std::shared_ptr<const access::Router> next) override { router_ = std::move(next); }
    void apply_and_compute() override {}
    int requests = 0;

private:
    std::shared_ptr<const access::Router> router_;
};

void fetches(bool v6) {
    const std::string text = set_text(v6, 0);
    const auto set = parsed_set("office", text);
    asio::io_context io;
    auto server_ep = make(io, 1);
    auto slot = std::make_shared<sets::SetServerSlot>();
    auto server = std::make_shared<sets::SetServer>();
    server->served = std::make_shared<sets::ServedCell>();
    server->served->set(std::make_shared<const sets::Served>(
        sets::Served{{set.hash}, std::make_shared<const blobs::Store>(std::vector<std::string>{text})}));
    // The slot is filled before io.run starts anything, so the first connection already finds a
    // server.
    slot->set(server);
    asio::co_spawn(io, serve_loop(server_ep, slot), asio::detached);
    std::vector<std::shared_ptr<p2p::Endpoint>> askers;
    for (std::uint8_t i = 0; i < 4; ++i) {
        // Keys 10 to 13, apart from the server's 1, so that no two endpoints share an identity.
        askers.push_back(make(io, 10 + i));
        // sets_ask names the server only by its id; this entry supplies the address, with the port
        // chosen at the bind.
        askers.back()->address_book().set(
            p2p::NodeAddr{server_ep->id(), server_ep->bound_sockets(), std::nullopt});
    }
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // A warm-up fetch, so that what is allocated once is not counted.
            (void)co_await sets::sets_ask(*askers[0], server_ep->id(), set.hash);
            const long rss0 = peak_kb();
            const double cpu0 = cpu_seconds();
            const auto t0 = Steady::now();
            auto got = co_await sets::sets_ask(*askers[0], server_ep->id(), set.hash);
            const auto ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
            const double cpu = cpu_seconds() - cpu0;
            std::printf(
                "%s: %zu bytes, one fetch %.1f ms (connection included), CPU %.3f s both sides, "
                "peak RSS +%ld kB (%.2fx the text)%s\n",
                v6 ? "IPv6" : "IPv4", text.size(), ms, cpu, peak_kb() - rss0,
                double(peak_kb() - rss0) * 1024 / double(text.size()), got ? "" : " FAILED");
            std::vector<double> each(4);
            // A plain int is enough, as all the coroutines run on the one thread inside io.run.
            int done = 0;
            const auto t1 = Steady::now();
            for (int i = 0; i < 4; ++i)
                asio::co_spawn(
                    io,
                    [&, i]() -> asio::awaitable<void> {
                        // The coroutine has its own copy of i, since the loop moves on before the
                        // fetch finishes. The other captures refer to the outer frame, which the
                        // wait below keeps alive.
                        auto r = co_await sets::sets_ask(*askers[i], server_ep->id(), set.hash);
                        // All four count from the same t1, so each figure includes the time spent
                        // sharing the thread with the others.
                        each[i] = std::chrono::duration<double, std::milli>(Steady::now() - t1).count();
                        if (!r)
                            std::printf("fetch %d failed: %s\n", i,
                                        sets::ask_outcome_text(r.error()).c_str());
                        // Counted after a failure too; otherwise the wait below would never end.
                        ++done;
                    },
                    asio::detached);
            // The wait must suspend, not block, because the fetches need this same thread. Its 5
            // ms step does not enter the figures, which each fetch takes itself.
            while (done < 4) {
                asio::steady_timer t(io, std::chrono::milliseconds(5));
                co_await t.async_wait(asio::use_awaitable);
            }
            std::printf("%s: four at once: %.1f / %.1f / %.1f / %.1f ms\n", v6 ? "IPv6" : "IPv4", each[0],
                        each[1], each[2], each[3]);
            // io.run returns only when no work is left, and a pending accept would keep it going.
            for (auto& a : askers) a->close();
            server_ep->close();
        },
        asio::detached);
    io.run();
}

void kept(int count) {
    char name[] = "/tmp/qv-bench-sets.XXXXXX";
    // mkdtemp writes the final name over the X's, hence the writable array. If it fails, this
    // stage is skipped without output.
    if (!::mkdtemp(name)) return;
    const std::filesystem::path dir = std::filesystem::path(name) / "sets";
    std::vector<access::Set> sets_list;
    for (int i = 0; i < count; ++i) {
        // Even numbers are IPv4 and odd ones IPv6, and a pair shares a salt: set6 and set7 both
        // use 3. No two sets have the same text.
        const std::string text = set_text(i % 2 == 1, unsigned(i / 2));
        auto s = parsed_set(fmt::format("set{}", i), text);
        // A failed write is reported but does not stop the run; the count printed after the
        // read-back then shows how many sets came back.
        if (auto w = sets::sets_keep_file(dir, s, text); !w)
            std::printf("write: %s\n", w.error().joined().c_str());
        sets_list.push_back(std::move(s));
    }
    auto t0 = Steady::now();
    const double cpu0 = cpu_seconds();
    auto back = sets::sets_read_back(dir);
    std::printf("read-back of %d kept sets: %.0f ms, CPU %.2f s (%zu read)\n", count,
                std::chrono::duration<double, std::milli>(Steady::now() - t0).count(), cpu_seconds() - cpu0,
                back.size());
    auto router = access::router_new({}, {}, 1, 2, 10).value();
    // The router starts out holding every set read back, so the first state names only sets it
    // already has.
    router.held = back;
    auto gate = std::make_shared<StillGate>(std::make_shared<const access::Router>(std::move(router)));
    auto keeper = sets::keeper_new(nullptr, dir, nullptr, gate);
    control::Definition d = control::definition_new(control::NetworkId{});
    control::Node n;
    n.name = "a";
    // A set has to appear twice in the state: by name in the node's list, and with its hash in the
    // definition's own map.
    for (const auto& s : back) {
        n.sets.push_back(s.name);
        d.sets[s.name] = s.hash;
    }
    d.nodes.push_back(n);
    t0 = Steady::now();
    sets::keeper_take_network_state(*keeper, d);
    std::printf("the first keep, building the served store of %zu sets: %.0f ms\n",
                keeper->served->hashes().size(),
                std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    // One set more: the store is rebuilt, the 64 texts it had taken from the old one.
    {
        // Salt 200 gives addresses under 211, which no kept set uses for counts up to 400.
        const std::string text = set_text(false, 200);
        auto extra = parsed_set("extra", text);
        // The installed router is const and shared, so a copy is changed and then installed.
        auto r = *gate->router();
        r.held.push_back(extra);
        gate->install(std::make_shared<const access::Router>(std::move(r)));
        // The set is entered as already fetched, and all of this is done before the clock starts,
        // so only the keeper's work is timed.
        keeper->kept.fetched["extra"] = sets::FetchedSet{extra, std::string("b")};
        n.sets.push_back("extra");
        // The definition holds its own copy of the node, so the longer list must be assigned back.
        d.nodes[0] = n;
        d.sets["extra"] = extra.hash;
        t0 = Steady::now();
        sets::keeper_take_network_state(*keeper, d);
        std::printf("rebuilding the served store for one set more (%zu sets): %.0f ms\n",
                    keeper->served->hashes().size(),
                    std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    }
    // The counters include the two keeps above; the last line prints only what is added from here
    // on.
    const auto files = keeper->files_written + keeper->files_removed;
    const auto requests = gate->requests;
    // Nothing but the height changes, so the names and hashes match the previous state.
    d.height = 2;
    t0 = Steady::now();
    sets::keeper_take_network_state(*keeper, d);
    sets::sets_keep(*keeper);
    std::printf("a keep after a state that changes no set: %.3f ms, %zu file operations, %d table requests\n",
                std::chrono::duration<double, std::milli>(Steady::now() - t0).count(),
                keeper->files_written + keeper->files_removed - files, gate->requests - requests);
    // Removes the parent made by mkdtemp, and the sets directory with it.
    std::filesystem::remove_all(name);
}

}  // namespace

int main(int argc, char** argv) {
    qv::bench::print_build_info();
    // An argument that is not a number reads as 0, which leaves the directory stage with no sets
    // to write.
    const int count = argc > 1 ? std::atoi(argv[1]) : 64;
    fetches(false);
    fetches(true);
    kept(count);
}
