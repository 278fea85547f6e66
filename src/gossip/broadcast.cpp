// Flooding a topic's messages.
//
// Terms: a message is known by the BLAKE3 hash of its content; the seen cache remembers the
// hashes of the last message_id_retention. A broadcast made while the topic has no neighbour
// is held (within max_queued_bytes) for the first one.
// Steps: a broadcast goes to every neighbour; a message a neighbour sends that is new here is
// delivered to the subscriber and passed on to every other neighbour, never back to the one
// it came from; a copy seen before goes nowhere.

#include "gossip/broadcast.hpp"

#include <utility>

#include "crypto/blake3.hpp"
#include "gossip/link.hpp"
#include "gossip/view.hpp"

namespace qv::gossip {
namespace detail {

void on_data(const std::shared_ptr<Service>& svc, Topic& t, const std::shared_ptr<Link>& from,
             Bytes content) {
    const auto now = svc->clock->now();
    if (!t.seen.insert(crypto::blake3(content), now)) return;
    auto frame = std::make_shared<const Bytes>(encode_data_frame(content));
    for (auto& [id, l] : t.active)
        if (l != from) enqueue(*svc, *l, frame);
    push_event(t, Received{std::move(content), from->peer});
}

// Keeps a broadcast made without neighbours for the first one.
void hold(Topic& t, Bytes content, const Settings& s) {
    t.held_bytes += content.size();
    t.held.push_back(std::move(content));
    while (t.held_bytes > s.max_queued_bytes) {
        t.held_bytes -= t.held.front().size();
        t.held.pop_front();
    }
}

// The held broadcasts go to the first neighbour, as if made now.
void send_held(const Service& svc, Topic& t, Link& l) {
    const auto now = svc.clock->now();
    for (auto& content : t.held) {
        if (!t.seen.insert(crypto::blake3(content), now)) continue;
        enqueue(svc, l, std::make_shared<const Bytes>(encode_data_frame(content)));
    }
    t.held.clear();
    t.held_bytes = 0;
}

}  // namespace detail

Status Sender::broadcast(Bytes content) {
    auto t = topic_.lock();
    auto svc = t ? t->service.lock() : nullptr;
    if (!svc || !svc->open) return fail("the gossip service has shut down");
    if (!t->open) return fail("the gossip topic was quit");
    if (content.size() > svc->settings.max_message_size)
        return fail("a gossip message of {} bytes is larger than the limit of {} bytes", content.size(),
                    svc->settings.max_message_size);
    // With no neighbour it is held for the first one, not yet remembered as seen. Otherwise it is
    // remembered as seen, so that a copy coming back is neither delivered nor sent again (and
    // the same content broadcast again is not sent twice).
    if (t->active.empty()) {
        detail::hold(*t, std::move(content), svc->settings);
        return Status{};
    }
    if (!t->seen.insert(crypto::blake3(content), svc->clock->now())) return Status{};
    auto frame = std::make_shared<const Bytes>(encode_data_frame(content));
    for (auto& [id, l] : t->active) detail::enqueue(*svc, *l, frame);
    return Status{};
}

}  // namespace qv::gossip
