/*
 * Builds the debug forms of the control chain's values and of its errors out of the Writer's
 * pieces. Each composite makes a Writer for the layout it is given and passes that same layout to
 * the forms of its children, so a chain, its signed blocks, their transactions and the nodes
 * inside come out in one style. Variants choose their form through a visitor, other tagged errors
 * through a switch on their kind or a test on the value. Nothing is kept between calls.
 */
#include "ipc/debug_control.hpp"

#include <algorithm>

namespace qv::ipc::debug {

namespace {

// For items that need a form other than `value`, which is what Writer::list_of applies: `each`
// turns one item into its Form. The order of the items is kept, and an empty vector gives "[]".
template <class T, class F>
Form list_with(const Writer& w, const std::vector<T>& items, F&& each) {
    std::vector<Form> forms;
    forms.reserve(items.size());
    for (const auto& x : items) forms.push_back(each(x));
    return w.list(forms);
}

// The optional counterpart of list_with. `each` runs only when a value is present, so it may use
// its argument without a check; an absent value gives "None".
template <class T, class F>
Form optional_with(const Writer& w, const std::optional<T>& v, F&& each) {
    return v ? w.some(each(*v)) : w.none();
}

// Every text is quoted, so two tags in the compact layout read ["a", "b"].
Form strings(const Writer& w, const std::vector<std::string>& v) { return w.list_of(v); }

// Visitor for form(Transaction). std::visit needs a call for every alternative of the variant, so
// a new kind of transaction does not compile until it has an operator here. The Writer is held by
// reference and must outlive the visit; the layout is kept beside it for the nested `form` calls.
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
        // An absent address is still shown, as "ipv4: None", so a transaction without one can be
        // told from one that carries "Some(..)".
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
        // The hash is wrapped by set_hash to get its named form. Without a hash the record reads
        // SetPrefixSet { name: "a", hash: None }.
        return w.record("SetPrefixSet",
                        {{"name", value(t.name)},
                         {"hash", optional_with(w, t.hash, [](const auto& h) { return set_hash(h); })}});
    }
    Form operator()(const control::SetAnnouncement& t) const {
        // Shared by both lists. It captures the layout, so that each destination is laid out like
        // the record around it.
        auto dest = [&](const control::Destination& d) { return form(d, layout); };
        return w.record("SetAnnouncement", {{"id", node_id(t.id)},
                                            {"lets_out", list_with(w, t.lets_out, dest)},
                                            {"leaves_out", list_with(w, t.leaves_out, dest)}});
    }
};

// The refusals of the definition: a text payload quoted, a node id in its key form.
struct DefinitionErrorForm {
    using R = control::DefinitionRefusals;
    // Held by reference: the Writer must live until the visit has returned.
    const Writer& w;

    // The three helpers differ only in how the single payload is shown: `text` quotes it, as in
    // BadName("a b"), `id` writes it as PublicKey(..), and `one` leaves the choice to the `value`
    // overload for its type.
    Form text(std::string_view name, const std::string& t) const { return w.tuple(name, {value(t)}); }
    Form id(std::string_view name, const control::NodeId& n) const { return w.tuple(name, {node_id(n)}); }
    Form one(std::string_view name, const auto& v) const { return w.tuple(name, {value(v)}); }

    // A refusal without a payload is its bare name, with no empty brackets.
    Form operator()(const R::TooManyNodes&) const { return Form{"TooManyNodes"}; }
    Form operator()(const R::BadName& e) const { return text("BadName", e.name); }
    // The payload is the node the tags belong to, not the tags themselves.
    Form operator()(const R::BadTags& e) const { return text("BadTags", e.node); }
    Form operator()(const R::DuplicateNode& e) const { return id("DuplicateNode", e.id); }
    Form operator()(const R::DuplicateName& e) const { return text("DuplicateName", e.name); }
    Form operator()(const R::DuplicateAddress& e) const { return one("DuplicateAddress", e.address); }
    Form operator()(const R::NoPool& e) const { return text("NoPool", e.node); }
    Form operator()(const R::PoolHostBits& e) const { return one("PoolHostBits", e.pool); }
    Form operator()(const R::PublicPool& e) const { return one("PublicPool", e.pool); }
    Form operator()(const R::NotInPool& e) const {
        // Tuple values carry no labels, so their order is the only thing that tells them apart:
        // the address first, then the pool.
        return w.tuple("NotInPool", {value(e.address), value(e.pool)});
    }
    Form operator()(const R::NotAMember& e) const { return id("NotAMember", e.id); }
    Form operator()(const R::NoSuchNode& e) const { return text("NoSuchNode", e.name); }
    Form operator()(const R::PoolFull& e) const { return one("PoolFull", e.pool); }
    Form operator()(const R::BadRoute& e) const {
        // Three payloads would be hard to tell apart in a tuple, so they are shown as named
        // fields.
        return w.record("BadRoute",
                        {{"node", value(e.node)}, {"route", value(e.route)}, {"reason", value(e.reason)}});
    }
    Form operator()(const R::TooManyRoutes& e) const { return text("TooManyRoutes", e.node); }
    Form operator()(const R::PoolsOverlap& e) const {
        // The members' pool comes first and the customers' pool second; the text itself does not
        // say which is which.
        return w.tuple("PoolsOverlap", {value(e.members), value(e.customers)});
    }
    Form operator()(const R::NoCustomerPool&) const { return Form{"NoCustomerPool"}; }
    Form operator()(const R::RoutersAddress& e) const { return one("RoutersAddress", e.address); }
    Form operator()(const R::CustomerOutsidePool& e) const { return one("CustomerOutsidePool", e.address); }
    Form operator()(const R::IsAMember& e) const { return id("IsAMember", e.id); }
    Form operator()(const R::IsACustomer& e) const { return id("IsACustomer", e.id); }
    Form operator()(const R::DuplicateCustomer& e) const { return id("DuplicateCustomer", e.id); }
    Form operator()(const R::NotACustomer& e) const { return id("NotACustomer", e.id); }
    Form operator()(const R::TooManyCustomers&) const { return Form{"TooManyCustomers"}; }
    Form operator()(const R::BadSetName& e) const { return text("BadSetName", e.name); }
    Form operator()(const R::TooManySets&) const { return Form{"TooManySets"}; }
    Form operator()(const R::NoSuchSet& e) const { return text("NoSuchSet", e.name); }
    Form operator()(const R::SetInUse& e) const {
        return w.record("SetInUse", {{"set", value(e.set)}, {"node", value(e.node)}});
    }
    Form operator()(const R::BadAnnouncement& e) const {
        // The destination goes through `value` and not through `form`, so it gets no "Prefix(..)"
        // or "Set(..)" around it.
        return w.record("BadAnnouncement", {{"node", value(e.node)},
                                            {"destination", value(e.destination)},
                                            {"reason", value(e.reason)}});
    }
    Form operator()(const R::TooManyLeftOut& e) const { return text("TooManyLeftOut", e.node); }
};

// Visitor for form(SetFileError). Refusals tied to one line of the file show its number first;
// TooMany concerns no single line and is a bare name.
struct SetFileErrorForm {
    using R = control::SetFileRefusals;
    const Writer& w;

    Form operator()(const R::NotAPrefix& e) const {
        // The braces select the unsigned 64-bit overload whatever unsigned type the line number
        // has, and they reject a narrowing conversion at compile time.
        return w.record("NotAPrefix", {{"line", value(std::uint64_t{e.line})}, {"text", value(e.text)}});
    }
    Form operator()(const R::HostBits& e) const {
        return w.record("HostBits", {{"line", value(std::uint64_t{e.line})}, {"prefix", value(e.prefix)}});
    }
    Form operator()(const R::WholeInternet& e) const {
        return w.record("WholeInternet", {{"line", value(std::uint64_t{e.line})}});
    }
    Form operator()(const R::TooMany&) const { return Form{"TooMany"}; }
    Form operator()(const R::BadHash& e) const { return w.tuple("BadHash", {value(e.text)}); }
};

}  // namespace

Form form(const control::Destination& d, Layout layout) {
    const Writer w(layout);
    // is_prefix() decides which accessor is called, so as_prefix() is not reached for a named set,
    // nor set_name() for a prefix. A set named "a" reads Set("a").
    return d.is_prefix() ? w.tuple("Prefix", {value(d.as_prefix())}) : w.tuple("Set", {value(d.set_name())});
}

Form form(const control::Node& n, Layout layout) {
    const Writer w(layout);
    // Empty lists and an absent address are written out as "[]" and "None", so every node shows
    // the same fields and two forms can be compared line by line.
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
    // TxForm refers to the local Writer, which is sound because the visit ends before this
    // function returns.
    return std::visit(TxForm{w, layout}, t);
}

Form form(const control::Block& b, Layout layout) {
    const Writer w(layout);
    std::array<std::uint8_t, 32> prev{};
    // The copy is bounded by the shorter of the two sizes, so it neither reads past `prev` in the
    // block nor writes past the array. A source of 20 bytes would leave 12 zeros at the end, and a
    // longer one would be cut at 32.
    std::copy_n(b.prev.begin(), std::min(prev.size(), b.prev.size()), prev.begin());
    // The three identifiers are shown differently: the network shortened, the previous hash as 32
    // decimal numbers and the signer as a full key.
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
    // Sorting a copy by id makes the text independent of the order in which `by_id` iterates, so
    // equal customers give equal forms.
    std::sort(by_id.begin(), by_id.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<Form, Form>> ids, addrs;
    for (const auto& [id, ip] : by_id) ids.emplace_back(node_id(id), w.optional(ip));
    // These entries are not sorted here: they appear in the order `by_ipv4` yields them.
    for (const auto& [ip, id] : c.by_ipv4) addrs.emplace_back(value(ip), node_id(id));
    return w.record("Customers", {{"by_id", w.map(ids)}, {"by_ipv4", w.map(addrs)}});
}

Form form(const control::Definition& d, Layout layout) {
    const Writer w(layout);
    std::vector<std::pair<Form, Form>> sets;
    // A map form is built by hand because the hash needs set_hash; Writer::map_of would pass it to
    // `value`. The entries read "a": SetHash(..).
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

Form form(const control::SignedBlock& b, Layout layout) {
    // Only the block is read, so the result is the block's own form inside "Signed(..)".
    return Writer(layout).tuple("Signed", {form(b.block, layout)});
}

Form form(const control::HeadRef& h, Layout layout) {
    // The layout goes to byte_array as well: expanded, the hash takes one line for each of its 32
    // numbers.
    return Writer(layout).record("HeadRef",
                                 {{"height", value(h.height)}, {"hash", byte_array(h.hash, layout)}});
}

Form form(const control::Chain& c, Layout layout) {
    const Writer w(layout);
    // Every block is rendered in full, followed by the state, so the text grows with the length of
    // the chain.
    return w.record("Chain",
                    {{"blocks", list_with(w, c.blocks(), [&](const auto& b) { return form(b, layout); })},
                     {"state", form(c.state(), layout)}});
}

Form form(const control::Announce& a, Layout layout) {
    const Writer w(layout);
    return w.record("Announce",
                    {{"locator", list_with(w, a.locator, [&](const auto& h) { return form(h, layout); })},
                     {"software", value(a.software)},
                     {"uptime_secs", value(a.uptime_secs)}});
}

Form form(const control::DefinitionError& e, Layout layout) {
    const Writer w(layout);
    // The error is only a wrapper: the text is that of the refusal inside, with no
    // "DefinitionError" around it.
    return std::visit(DefinitionErrorForm{w}, e.variant());
}

Form form(const control::ChainError& e, Layout layout) {
    const Writer w(layout);
    using K = control::ChainError::Kind;
    // The kinds that return here have at most a height to show. Invalid leaves the switch for the
    // longer record below, which also gives the function a result on every path.
    switch (e.kind()) {
    case K::NoGenesis: return Form{"NoGenesis"};
    case K::OtherNetwork: return w.record("OtherNetwork", {{"height", value(e.height())}});
    case K::DoesNotLink: return w.record("DoesNotLink", {{"height", value(e.height())}});
    case K::Invalid: break;
    }
    // A present error is written without "Some", unlike the optional fields elsewhere, as in
    // Invalid { height: 7, tx: 0, error: TooManyNodes }. A missing one reads "None".
    return w.record("Invalid", {{"height", value(e.height())},
                                {"tx", value(std::uint64_t{e.tx()})},
                                {"error", e.error() ? form(*e.error(), layout) : w.none()}});
}

// The layout is unused, since each result is a bare name. It stays in the signature so that
// callers can pass it as they do for the other overloads.
Form form(const control::DecodeError& e, Layout) {
    using K = control::DecodeError::Kind;
    switch (e.kind()) {
    // The text shown is not the enumerator's name: `end` appears as "UnexpectedEnd" and `varint`
    // as "BadVarint".
    case K::end: return Form{"UnexpectedEnd"};
    case K::varint: return Form{"BadVarint"};
    case K::boolean: return Form{"BadBool"};
    case K::utf8: return Form{"BadUtf8"};
    case K::option: return Form{"BadOption"};
    case K::refused: break;
    }
    return Form{"Refused"};
}

Form form(const control::RecordError& e, Layout layout) {
    const Writer w(layout);
    using K = control::RecordError::Kind;
    // Two kinds can carry more than their name: Malformed wraps the decoder's form, as in
    // Malformed(BadVarint), and Invalid wraps a quoted text. The others are bare names, with
    // Encoding returned after the switch.
    switch (e.kind()) {
    case K::Length: return Form{"Length"};
    case K::Malformed:
        // Every Malformed record carries its decoder's failure.
        return e.decode_error() ? w.tuple("Malformed", {form(*e.decode_error(), layout)}) : Form{"Malformed"};
    case K::NotCanonical: return Form{"NotCanonical"};
    case K::BadSignature: return Form{"BadSignature"};
    case K::NotAnOwner: return Form{"NotAnOwner"};
    case K::WrongSigner: return Form{"WrongSigner"};
    case K::Invalid: return w.tuple("Invalid", {value(e.invalid_text())});
    case K::Encoding: break;
    }
    return Form{"Encoding"};
}

Form form(const control::ChainLoadError& e, Layout layout) {
    const Writer w(layout);
    // is_line() selects both the wrapper and the accessor: the failure of a single line reads
    // "Record(..)", a failure to build the chain reads "Chain(..)".
    return e.is_line() ? w.tuple("Record", {form(e.line_error(), layout)})
                       : w.tuple("Chain", {form(e.build_error(), layout)});
}

Form form(const control::SetFileError& e, Layout layout) {
    const Writer w(layout);
    return std::visit(SetFileErrorForm{w}, e.variant());
}

// Neither argument is read, so the form tells that the error occurred and gives no detail of it.
Form form(const control::TicketError&, Layout) { return Form{"TicketError"}; }

Form form(const control::AccessTicketError& e, Layout layout) {
    // The reason is passed through `value`, so if it is a text it appears in quotes inside the
    // brackets.
    return Writer(layout).tuple("AccessTicketError", {value(e.reason)});
}

Form form(const control::ParseNetworkIdError&, Layout) { return Form{"ParseNetworkIdError"}; }

}  // namespace qv::ipc::debug
