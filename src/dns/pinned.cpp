/*
 * Answers address lookups from a shared constant map, or passes them to an inner resolver under a
 * time limit. Both address methods meet in one private coroutine, which normalises the name for
 * the table search alone and forwards it as written. TXT questions skip the table, even for a
 * pinned name. The factory stores its keys through the same normalisation the search uses, so the
 * two must change together.
 */
#include "dns/pinned.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/text.hpp"

namespace qv::dns {
namespace {

// Races the lookup against a timer: index 1 means the timer finished first, index 0 holds the
// lookup's own result, failures included. The loser is cancelled and waited for, so a lookup slow
// to react to cancellation can hold the caller past the limit.
template <class T>
asio::awaitable<Result<T>> within(asio::awaitable<Result<T>> lookup, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto got = co_await (std::move(lookup) || timer.async_wait(asio::use_awaitable));
    if (got.index() == 1) co_return fail("timed out");
    co_return std::move(std::get<0>(got));
}

}  // namespace

// "Example.COM.." gives "example.com", and "." gives an empty string.
std::string pinned_name_normalise(std::string_view name) {
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    std::string out(name);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string Pinned::format() const {
    std::vector<std::string> entries;
    for (const auto& [name, ips] : *hosts_) {
        std::vector<std::string> texts;
        for (const auto& ip : ips) texts.push_back(ip.to_string());
        entries.push_back(fmt::format("{}: [{}]", quote_text(name), fmt::join(texts, ", ")));
    }
    // Doubled braces print as single ones, so the hosts appear inside a literal pair.
    return fmt::format("Pinned {{ hosts: {{{}}}, inner: {} }}", fmt::join(entries, ", "), inner_->format());
}

asio::awaitable<Result<std::vector<IpAddr>>> Pinned::lookup(std::string host, bool v6) {
    if (auto it = hosts_->find(pinned_name_normalise(host)); it != hosts_->end()) {
        std::vector<IpAddr> out;
        for (const auto& ip : it->second)
            if (ip.is_v6() == v6) out.push_back(ip);
        co_return out;
    }
    auto inner = inner_->get();
    // Named, not temporaries: g++ 12 destroys some temporaries of a co_await expression twice.
    auto asked = v6 ? inner->lookup_ipv6(std::move(host)) : inner->lookup_ipv4(std::move(host));
    auto bounded = within(std::move(asked), limit_);
    co_return co_await std::move(bounded);
}

asio::awaitable<Result<std::vector<IpAddr>>> Pinned::lookup_ipv4(std::string host) {
    return lookup(std::move(host), false);
}

asio::awaitable<Result<std::vector<IpAddr>>> Pinned::lookup_ipv6(std::string host) {
    return lookup(std::move(host), true);
}

asio::awaitable<Result<std::vector<TxtRecord>>> Pinned::lookup_txt(std::string host) {
    auto inner = inner_->get();
    auto bounded = within(inner->lookup_txt(std::move(host)), limit_);
    co_return co_await std::move(bounded);
}

std::shared_ptr<Resolver> Pinned::reset() const {
    inner_->reset();
    return std::make_shared<Pinned>(hosts_, inner_, limit_);
}

std::shared_ptr<SharedResolver> pinned_resolver_new(
    const std::map<std::string, std::vector<IpAddr>>& configured, std::shared_ptr<SharedResolver> inner,
    std::chrono::milliseconds limit) {
    if (configured.empty()) return inner;
    // Filled here while still mutable, then held as const by each Pinned. "Example.com" sorts
    // before "example.com", so the lower-case entry's addresses win.
    auto hosts = std::make_shared<PinnedHosts>();
    // The table is in byte order of the names as written: a later spelling replaces an earlier.
    for (const auto& [name, ips] : configured) (*hosts)[pinned_name_normalise(name)] = ips;
    return std::make_shared<SharedResolver>(
        std::make_shared<Pinned>(std::move(hosts), std::move(inner), limit));
}

}  // namespace qv::dns
