/*
 * Turns each newly computed routing table into the views of the DNS front and writes them there
 * when they changed. The views are worked out as plain values in the task itself, so comparing
 * them with the last ones needs no access to the front. Only the write itself hops to the slot's
 * owner, the one executor on which the front may be touched.
 */
#include "daemon/core/views_follow.hpp"

#include <shared_mutex>

#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "daemon/access/front_settings.hpp"

namespace qv::daemon::core {

Views views_settings_compute(const config::Resolver& resolver, const access::Router& router) {
    const dns::Settings settings = access::front_settings_build(resolver, router);
    Views out;
    out.abroad = settings.abroad.router;
    for (const dns::SetEntry& e : settings.sets) {
        SetView& v = out.sets.emplace_back();
        v.prefixes = e.prefixes;
        for (const dns::View& view : e.views) v.routers.push_back(view.router);
    }
    return out;
}

namespace {

void views_apply(dns::Front& front, const Views& views, const control::Definition& definition) {
    {
        // The exclusive lock covers just this assignment and is released before the sets are
        // replaced.
        std::unique_lock lock(front.abroad_lock);
        front.abroad = dns::View{views.abroad};
    }
    std::vector<dns::SetEntry> sets;
    for (const SetView& v : views.sets) {
        dns::SetEntry& e = sets.emplace_back();
        e.prefixes = v.prefixes;
        for (const auto& r : v.routers) e.views.push_back(dns::View{r});
    }
    dns::shared_snapshot_replace(front, sets);
    dns::view_service_addresses(front, definition);
}

}  // namespace

asio::awaitable<void> views_follow_table_task(std::optional<config::Resolver> resolver,
                                              std::shared_ptr<TableWatch> table,
                                              std::shared_ptr<FrontSlot> slot,
                                              std::function<control::Definition()> definition) {
    std::uint64_t seen = table->version();
    // A table already there when the task starts counts as new.
    if (table->get().value) seen = 0;
    std::optional<Views> last;
    for (;;) {
        const auto now = co_await table->changed(seen);
        seen = now.version;
        // `seen` has already moved on, so a skipped change is not waited for again.
        if (!now.value || !resolver) continue;
        Views views = views_settings_compute(*resolver, *now.value);
        // Compared by value: a new table version that names the same routers and prefixes ends
        // here.
        if (last && *last == views) continue;
        // Fetched before the hop, so the callback does not run on the owner; without a callback an
        // empty definition is used.
        const control::Definition d = definition ? definition() : control::Definition{};
        // The lambda's references point into this coroutine's frame, which waits here meanwhile.
        // The front is tested inside, since it can stop before the owner gets to this.
        co_await async::run_on(slot->owner, [&] {
            if (!slot->front) return;
            log::info("quorvanetd::resolver", "the views follow the computed table",
                      {log::field("abroad",
                                  views.abroad ? fmt::format("Some(\"{}\")", *views.abroad) : "None"),
                       log::field("sets", views.sets.size())});
            views_apply(*slot->front, views, d);
        });
        last = std::move(views);
    }
}

}  // namespace qv::daemon::core
