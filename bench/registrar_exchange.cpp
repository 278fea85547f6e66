// One registrar exchange on loopback, as the renewal makes it: a TLS 1.3 handshake, the signed
// POST, the answer read and classified; against the test registrar, for answers of a few bytes
// and of 60 KiB. Prints the median and worst time of a run of exchanges and the growth of the
// process's peak memory over the run (what stays or piles up per exchange).
//
//   bench_registrar_exchange [exchanges]

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "build_info.hpp"
#include "daemon/customer/registrar.hpp"
#include "daemon/support/registrar.hpp"
#include "relay/support/tls_support.hpp"

using namespace qv;
using namespace qv::daemon;

namespace {

long peak_kib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    bench::print_build_info();
    const int n = argc > 1 ? std::atoi(argv[1]) : 200;
    auto pki = relay::testing::make_self_signed("registrar.test");
    if (!pki) return 1;
    auto registrar = test::TestRegistrar::start(pki->cert, pki->key);
    config::Config c;
    c.endpoint.extra_ca_roots = {pki->cert};
    c.endpoint.hosts["registrar.test"] = {*IpAddr::parse("127.0.0.1")};
    const std::string url = fmt::format("https://registrar.test:{}/", registrar->port());
    auto client = customer::registrar_client_make(c, url);
    if (!client) {
        std::printf("client: %s\n", client.error().joined().c_str());
        return 1;
    }
    crypto::Seed seed{};
    seed.fill(3);
    const auto key = crypto::SecretKey::from_seed(seed);
    control::NetworkId network{};
    for (std::size_t body : {std::size_t(20), std::size_t(60 * 1024)}) {
        std::vector<test::RegistrarReply> script(static_cast<std::size_t>(n) + 1,
                                                 test::RegistrarReply::of(403, std::string(body, 'x')));
        registrar->script(script);
        std::vector<double> ms;
        long before = 0;
        for (int i = 0; i <= n; ++i) {
            if (i == 1) before = peak_kib();  // after the first, which loads the roots' code paths
            asio::io_context io;
            const auto start = std::chrono::steady_clock::now();
            auto fut = asio::co_spawn(io, customer::registrar_ask(*client, key, network, url, 1'800'000'000),
                                      asio::use_future);
            io.run();
            const auto out = fut.get();
            const auto d = std::chrono::steady_clock::now() - start;
            if (out.kind != customer::AskOutcome::Kind::refused) {
                std::printf("unexpected outcome: %s\n", out.text.c_str());
                return 1;
            }
            if (i > 0) ms.push_back(std::chrono::duration<double, std::milli>(d).count());
        }
        std::sort(ms.begin(), ms.end());
        std::printf(
            "answer of %zu bytes: %d exchanges, median %.2f ms, worst %.2f ms; peak memory grew %ld KiB\n",
            body, n, ms[ms.size() / 2], ms.back(), peak_kib() - before);
    }
    return 0;
}
