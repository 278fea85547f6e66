#include "ipc/debug_control.hpp"

#include <algorithm>

namespace qv::ipc::debug {

namespace {

template <class T, class F>
Form list_with(const Writer& w, const std::vector<T>& items, F&& each) {
    std::vector<Form> forms;
    forms.reserve(items.size());
    for (const auto& x : items) forms.push_back(each(x));
    return w.list(forms);
}

template <class T, class F>
Form optional_with(const Writer& w, const std::optional<T>& v, F&& each) {
    return v ? w.some(each(*v)) : w.none();
}

Form strings(const Writer& w, const std::vector<std::string>& v) { return w.list_of(v); }

struct TxForm {
    const Writer& w;
    Layout layout;

    Form operator()(const control::AddNode& t) const { return w.tuple("AddNode", {form(t.node, layout)}); }
    Form operator()(const control::RemoveNode& t) const {
        return w.record("RemoveNode", {{"id", node_id(t.id)}});
    }
    Form operator()(const control::RenameNode& t) const {
        return w.record("RenameNode", {{"id", node_id(t.id)}, {"name", value(t.name)}});
    }
    Form operator()(const control::SetIpv4& t) const {
        return w.record("SetIpv4", {{"id", node_id(t.id)}, {"ipv4", w.optional(t.ipv4)}});
    }
    Form operator()(const control::SetTags& t) const {
        return w.record("SetTags", {{"id", node_id(t.id)}, {"tags", strings(w, t.tags)}});
    }
    Form operator()(const control::SetPool& t) const {
        return w.record("SetPool", {{"pool", w.optional(t.pool)}});
    }
    Form operator()(const control::SetRoutes& t) const {
        return w.record("SetRoutes", {{"id", node_id(t.id)}, {"routes", w.list_of(t.routes)}});
    }
    Form operator()(const control::SetCustomerPool& t) const {
        return w.record("SetCustomerPool", {{"pool", w.optional(t.pool)}});
    }
    Form operator()(const control::AddCustomer& t) const {
        return w.record("AddCustomer", {{"id", node_id(t.id)}, {"ipv4", w.optional(t.ipv4)}});
    }
    Form operator()(const control::RemoveCustomer& t) const {
        return w.record("RemoveCustomer", {{"id", node_id(t.id)}});
    }
    Form operator()(const control::SetPrefixSet& t) const {
        return w.record("SetPrefixSet",
                        {{"name", value(t.name)},
                         {"hash", optional_with(w, t.hash, [](const auto& h) { return set_hash(h); })}});
    }
    Form operator()(const control::SetAnnouncement& t) const {
        auto dest = [&](const control::Destination& d) { return form(d, layout); };
        return w.record("SetAnnouncement", {{"id", node_id(t.id)},
                                            {"lets_out", list_with(w, t.lets_out, dest)},
                                            {"leaves_out", list_with(w, t.leaves_out, dest)}});
    }
};

}  // namespace

Form form(const control::Destination& d, Layout layout) {
    const Writer w(layout);
    return d.is_prefix() ? w.tuple("Prefix", {value(d.as_prefix())}) : w.tuple("Set", {value(d.set_name())});
}

Form form(const control::Node& n, Layout layout) {
    const Writer w(layout);
    return w.record("Node", {{"id", node_id(n.id)},
                             {"name", value(n.name)},
                             {"ipv4", w.optional(n.ipv4)},
                             {"tags", strings(w, n.tags)},
                             {"routes", w.list_of(n.routes)},
                             {"sets", strings(w, n.sets)},
                             {"leaves_out",
                              list_with(w, n.leaves_out, [&](const auto& d) { return form(d, layout); })}});
}

Form form(const control::Transaction& t, Layout layout) {
    const Writer w(layout);
    return std::visit(TxForm{w, layout}, t);
}

Form form(const control::Block& b, Layout layout) {
    const Writer w(layout);
    std::array<std::uint8_t, 32> prev{};
    std::copy_n(b.prev.begin(), std::min(prev.size(), b.prev.size()), prev.begin());
    return w.record("Block", {{"format", value(b.format)},
                              {"network", network_id(b.network)},
                              {"height", value(b.height)},
                              {"prev", byte_array(prev, layout)},
                              {"signer", node_id(b.signer)},
                              {"time", value(b.time)},
                              {"txs", list_with(w, b.txs, [&](const auto& t) { return form(t, layout); })}});
}

Form form(const control::Customers& c, Layout layout) {
    const Writer w(layout);
    std::vector<std::pair<control::NodeId, std::optional<IpAddr>>> by_id(c.by_id.begin(), c.by_id.end());
    std::sort(by_id.begin(), by_id.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<Form, Form>> ids, addrs;
    for (const auto& [id, ip] : by_id) ids.emplace_back(node_id(id), w.optional(ip));
    for (const auto& [ip, id] : c.by_ipv4) addrs.emplace_back(value(ip), node_id(id));
    return w.record("Customers", {{"by_id", w.map(ids)}, {"by_ipv4", w.map(addrs)}});
}

Form form(const control::Definition& d, Layout layout) {
    const Writer w(layout);
    std::vector<std::pair<Form, Form>> sets;
    for (const auto& [name, hash] : d.sets) sets.emplace_back(value(name), set_hash(hash));
    return w.record("Definition",
                    {{"network", network_id(d.network)},
                     {"height", value(d.height)},
                     {"pool", w.optional(d.pool)},
                     {"nodes", list_with(w, d.nodes, [&](const auto& n) { return form(n, layout); })},
                     {"customer_pool", w.optional(d.customer_pool)},
                     {"customers", form(d.customers, layout)},
                     {"sets", w.map(sets)}});
}

}  // namespace qv::ipc::debug
