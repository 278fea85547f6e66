#pragma once
// Host names pinned by the configuration (`[endpoint] hosts`): the daemon's own lookups of a
// pinned name are answered from the table and never reach DNS; every other question goes to the
// inner resolver, bounded by 10 s. Names are compared with every trailing dot removed and ASCII
// letters lowered; nothing else of them changes.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/ip.hpp"
#include "base/resolver.hpp"

namespace qv::dns {

using PinnedHosts = std::map<std::string, std::vector<IpAddr>>;

std::string pinned_name_normalise(std::string_view name);

class Pinned final : public Resolver {
public:
    Pinned(std::shared_ptr<const PinnedHosts> hosts, std::shared_ptr<SharedResolver> inner,
           std::chrono::milliseconds limit = std::chrono::seconds(10))
        : hosts_(std::move(hosts)), inner_(std::move(inner)), limit_(limit) {}

    std::string format() const override;
    asio::awaitable<Result<std::vector<IpAddr>>> lookup_ipv4(std::string host) override;
    asio::awaitable<Result<std::vector<IpAddr>>> lookup_ipv6(std::string host) override;
    asio::awaitable<Result<std::vector<TxtRecord>>> lookup_txt(std::string host) override;
    void clear_cache() override { inner_->clear_cache(); }
    // Resets the inner handle; the new Pinned shares the table and the handle.
    std::shared_ptr<Resolver> reset() const override;

private:
    asio::awaitable<Result<std::vector<IpAddr>>> lookup(std::string host, bool v6);

    std::shared_ptr<const PinnedHosts> hosts_;
    std::shared_ptr<SharedResolver> inner_;
    std::chrono::milliseconds limit_;
};

// `configured` in the table's order (names as written, byte order); of several names that
// normalise alike the last wins. An empty table gives `inner` itself.
std::shared_ptr<SharedResolver> pinned_resolver_new(
    const std::map<std::string, std::vector<IpAddr>>& configured, std::shared_ptr<SharedResolver> inner,
    std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace qv::dns
