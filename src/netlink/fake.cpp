/*
 * Plays the kernel's end of routing netlink in memory, so code written against Transport runs
 * without a kernel. One transport replays answers queued beforehand; the other is a socket onto a
 * FakeKernel: a datagram sent is decoded, handle() works on `routes`, and the encoded reply waits
 * in that socket until it is received. Sockets of one FakeKernel share its tables and its record
 * of requests by reference, so the FakeKernel has to outlive them, while each keeps its own queue
 * of replies. A refusal is a reply like another: send succeeds and the error number arrives with
 * receive.
 */
#include "netlink/fake.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace qv::netlink {

Status FakeTransport::send(std::span<const std::uint8_t> datagram) {
    auto d = decode(datagram);
    if (!d) return std::unexpected(d.error());
    // decode reads the message at the front only, so a second one behind it would be lost unseen;
    // a length field of 0 ends here too.
    if (d->length != datagram.size()) return fail("the fake transport takes one message per datagram");
    sent.push_back(std::move(d->message));
    return {};
}

Result<std::vector<std::uint8_t>> FakeTransport::receive(std::size_t capacity) {
    if (answers_.empty()) return fail("the fake transport has no answer left");
    auto next = std::move(answers_.front());
    answers_.pop_front();
    if (auto* e = std::get_if<Error>(&next)) return std::unexpected(std::move(*e));
    auto& bytes = std::get<std::vector<std::uint8_t>>(next);
    // The answer has left the queue by now: after this failure the next receive gets the one
    // behind it.
    if (bytes.size() > capacity) return fail("a routing-netlink answer larger than its buffer");
    return std::move(bytes);
}

void FakeTransport::answer(std::initializer_list<Message> messages) {
    answer(std::vector<Message>(messages));
}

void FakeTransport::answer(const std::vector<Message>& messages) {
    std::vector<std::uint8_t> out;
    for (const Message& m : messages) {
        const auto bytes = encode(m);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    answers_.emplace_back(std::in_place_index<0>, std::move(out));
}

void FakeTransport::answer_error(int errno_value) { answer({error_message(errno_value)}); }

namespace {

struct Parsed {
    std::uint32_t table = 0;
    TableRoute route;
    std::uint8_t family = 0;
};

std::optional<Parsed> parse_route(const Message& m) {
    const auto h = m.header_as<rtmsg>();
    if (h.rtm_family != AF_INET && h.rtm_family != AF_INET6) return std::nullopt;
    const unsigned width = h.rtm_family == AF_INET ? 32 : 128;
    if (h.rtm_dst_len > width) return std::nullopt;
    Parsed p;
    p.family = h.rtm_family;
    // The header's table field is one byte, so a table above 255 can only be named by the
    // attribute, which therefore counts first.
    p.table = m.u32(RTA_TABLE).value_or(h.rtm_table);
    const IpAddr zero = h.rtm_family == AF_INET ? IpAddr::v4(std::uint32_t{0}) : IpAddr::v6({});
    p.route.destination = IpPrefix(address_of(m.find(RTA_DST), h.rtm_family).value_or(zero), h.rtm_dst_len);
    // Output and metric stay empty when the request leaves them out, which a delete in handle()
    // reads as any.
    p.route.output = m.u32(RTA_OIF);
    p.route.metric = m.u32(RTA_PRIORITY);
    p.route.type = h.rtm_type;
    p.route.protocol = h.rtm_protocol;
    p.route.gateway = address_of(m.find(RTA_GATEWAY), h.rtm_family);
    return p;
}

std::uint32_t metric_of(const TableRoute& r) {
    return r.metric.value_or(r.destination.addr().is_v6() ? 1024 : 0);
}

Message route_message(const FakeKernel::Route& r) {
    const TableRoute& t = r.route;
    rtmsg h{};
    h.rtm_family = t.destination.addr().is_v6() ? AF_INET6 : AF_INET;
    h.rtm_dst_len = t.destination.len();
    // Table 100 fits the byte; table 1000 does not and is written as RT_TABLE_COMPAT, with the
    // full number in RTA_TABLE below.
    h.rtm_table = static_cast<std::uint8_t>(r.table < 256 ? r.table : std::uint32_t{RT_TABLE_COMPAT});
    h.rtm_protocol = t.protocol;
    h.rtm_type = t.type;
    auto m = Message::with(RTM_NEWROUTE, NLM_F_MULTI, h);
    m.put_u32(RTA_TABLE, r.table);
    if (t.destination.len() != 0) m.put(RTA_DST, t.destination.addr().data(), t.destination.addr().size());
    if (t.output) m.put_u32(RTA_OIF, *t.output);
    if (t.gateway) m.put(RTA_GATEWAY, t.gateway->data(), t.gateway->size());
    // The kernel names an IPv4 route's metric only when it is not 0, an IPv6 route's always.
    const std::uint32_t metric = metric_of(t);
    if (h.rtm_family == AF_INET6 || metric != 0) m.put_u32(RTA_PRIORITY, metric);
    return m;
}

std::vector<std::uint8_t> encoded(const std::vector<Message>& messages) {
    std::vector<std::uint8_t> out;
    for (const Message& m : messages) {
        const auto bytes = encode(m);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

class FakeKernelSocket final : public Transport {
public:
    explicit FakeKernelSocket(FakeKernel& kernel) : kernel_(kernel) {}
    Status send(std::span<const std::uint8_t> datagram) override {
        auto d = decode(datagram);
        if (!d) return std::unexpected(d.error());
        if (d->length != datagram.size()) return fail("the fake kernel takes one message per datagram");
        answers_.push_back(kernel_.handle(d->message));
        return {};
    }
    Result<std::vector<std::uint8_t>> receive(std::size_t capacity) override {
        if (answers_.empty()) return fail("the fake kernel has no answer left");
        auto next = std::move(answers_.front());
        answers_.pop_front();
        if (next.size() > capacity) return fail("a routing-netlink answer larger than its buffer");
        return next;
    }

private:
    FakeKernel& kernel_;
    std::deque<std::vector<std::uint8_t>> answers_;
};

}  // namespace

std::unique_ptr<Transport> FakeKernel::open() { return std::make_unique<FakeKernelSocket>(*this); }

Result<std::uint32_t> FakeKernel::vrf_up(std::uint32_t table) {
    if (std::ranges::find(vrf_missing, table) != vrf_missing.end())
        return fail("making the VRF {}: no such device (fake)", vrf_name(table));
    // The new index is worked out from the size before the insertion: tables 10, 20 and 10 again
    // get 100, 101 and 100.
    auto [at, added] = vrf_indexes.try_emplace(table, static_cast<std::uint32_t>(100 + vrf_indexes.size()));
    (void)added;
    auto nl = open();
    // The defaults go through handle() like other requests, so they show up in `sent` and `refuse`
    // can turn them down; the index stays assigned even then.
    for (const IpPrefix& p : {IpPrefix(IpAddr::v4(std::uint32_t{0}), 0), IpPrefix(IpAddr::v6({}), 0)})
        if (auto r = route_unreachable_in_table(*nl, table, p); !r) return std::unexpected(r.error());
    return at->second;
}

std::vector<TableRoute> FakeKernel::table(std::uint32_t n) const {
    std::vector<TableRoute> out;
    for (const Route& r : routes)
        if (r.table == n) out.push_back(r.route);
    return out;
}

std::vector<std::uint8_t> FakeKernel::handle(const Message& m) {
    sent.push_back(m);
    if (int e = refuse ? refuse(m) : 0; e != 0) return encoded({error_message(e)});
    // NLM_F_DUMP is two bits, ROOT and MATCH; both have to be set, or the request counts as one
    // for a single route and ends in EOPNOTSUPP below.
    if (m.type == RTM_GETROUTE && (m.flags & NLM_F_DUMP) == NLM_F_DUMP) {
        const auto family = m.header_as<rtmsg>().rtm_family;
        std::vector<Message> out;
        for (const Route& r : routes)
            if (family == AF_UNSPEC || (family == AF_INET6) == r.route.destination.addr().is_v6())
                out.push_back(route_message(r));
        out.push_back(done_message());
        return encoded(out);
    }
    if (m.type != RTM_NEWROUTE && m.type != RTM_DELROUTE) return encoded({error_message(EOPNOTSUPP)});
    auto parsed = parse_route(m);
    if (!parsed) return encoded({error_message(EINVAL)});
    const bool v6 = parsed->family == AF_INET6;
    const auto same_place = [&](const Route& r) {
        return r.table == parsed->table && r.route.destination == parsed->route.destination;
    };
    if (m.type == RTM_NEWROUTE) {
        TableRoute route = parsed->route;
        // The stored metric is made explicit, so the search can dereference it and a route added
        // without one meets the same key later.
        route.metric = metric_of(route);
        const auto at = std::ranges::find_if(routes, [&](const Route& r) {
            return same_place(r) && metric_of(r.route) == *route.metric;
        });
        if (at != routes.end()) {
            if ((m.flags & NLM_F_REPLACE) == 0) return encoded({error_message(EEXIST)});
            at->route = route;
        } else {
            routes.push_back(Route{parsed->table, route});
        }
    } else {
        const auto at = std::ranges::find_if(routes, [&](const Route& r) {
            if (!same_place(r)) return false;
            // What the delete names has to match, what it leaves out does not matter: with metrics
            // 50 and 60 on one destination, a delete without a metric takes whichever was added
            // first.
            if (parsed->route.output && r.route.output != parsed->route.output) return false;
            if (parsed->route.metric && metric_of(r.route) != *parsed->route.metric) return false;
            return true;
        });
        if (at == routes.end()) return encoded({error_message(v6 ? ENOENT : ESRCH)});
        routes.erase(at);
    }
    if (changed) changed(m);
    return encoded({error_message(0)});
}

Message done_message() {
    Message m{NLMSG_DONE, NLM_F_MULTI, std::vector<std::uint8_t>(4), {}};
    return m;
}

Message error_message(int errno_value) {
    // Four bytes of code and a zeroed netlink header where the kernel echoes the request: 20 bytes
    // in all.
    Message m{NLMSG_ERROR, 0, std::vector<std::uint8_t>(4 + sizeof(nlmsghdr)), {}};
    // The wire carries the number negated: EEXIST, 17, goes out as -17, and 0 stays 0.
    const int code = -errno_value;
    std::memcpy(m.header.data(), &code, 4);
    return m;
}

}  // namespace qv::netlink
