/*
 * Keeps the table that decides who may connect in step with the connections already open. A
 * finished handshake passes through after_handshake() to admit(), which looks up the peer's role
 * and files a handle; later role changes walk those handles and pick out what must close. The
 * functions that rewrite the table finish doing so before they close anything, because a close
 * without an executor runs inside the call itself. The endpoint's address book is kept up
 * alongside, with `hinted` remembering which entries came from here.
 */
#include "daemon/membership/admission.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <asio/post.hpp>

namespace qv::daemon {

Admission::Admission(std::shared_ptr<SharedAdmissionTable> table, std::shared_ptr<p2p::AddressBook> lookup,
                     std::optional<asio::any_io_executor> executor)
    : table_(std::move(table)), lookup_(std::move(lookup)), executor_(std::move(executor)) {}

bool role_allows(Role role, ByteView alpn) {
    if (role == Role::Member) return true;
    // The whole label must match: "quorvanet/access/1" passes, "quorvanet/access/10" does not.
    return std::string_view(reinterpret_cast<const char*>(alpn.data()), alpn.size()) == kAccessAlpn;
}

std::optional<p2p::Refusal> Admission::after_handshake(const p2p::HandshakeInfo& info,
                                                       const std::shared_ptr<p2p::Connection>& conn) {
    return admit(info.remote_id, info.alpn, conn);
}

std::optional<p2p::Refusal> Admission::admit(const p2p::NodeId& peer, ByteView alpn,
                                             const std::shared_ptr<p2p::Connection>& conn) {
    AdmissionTable& t = table_->table;
    auto role = t.roles.find(peer);
    if (role == t.roles.end() || !role_allows(role->second, alpn))
        return p2p::Refusal{kNotAMemberCode, std::string(kNotAMember)};
    // Reached only after the role check, so a refused peer leaves no entry. Expired handles are
    // dropped on each admission, which keeps a peer that reconnects often from growing its list.
    auto& handles = t.admitted[peer];
    std::erase_if(handles, [](const std::weak_ptr<p2p::Connection>& w) { return w.expired(); });
    handles.push_back(conn);
    return std::nullopt;
}

void Admission::attach(std::shared_ptr<p2p::AddressBook> lookup, asio::any_io_executor executor) {
    attached_ = lookup;
    is_attached_ = true;
    lookup_.reset();
    executor_ = std::move(executor);
}

std::shared_ptr<p2p::AddressBook> Admission::lookup() const {
    // The flag tells "never attached" from "attached, but the endpoint has gone": the second gives
    // null and does not fall back to the book given at construction.
    return is_attached_ ? attached_.lock() : lookup_;
}

void Admission::close_connection(const std::shared_ptr<p2p::Connection>& conn, std::uint64_t code,
                                 std::string_view reason) const {
    // The posted call owns a copy of `reason`, a view that may not outlive this call, and holds
    // `conn` until it has run.
    if (!executor_) {
        conn->close(code, reason);
        return;
    }
    // Posted: the closer may be inside the endpoint's own call (a refresh from a handshake).
    asio::post(*executor_, [conn, code, text = std::string(reason)] { conn->close(code, text); });
}

void connections_close_removed(const Admission& admission) {
    std::vector<std::shared_ptr<p2p::Connection>> live;
    {
        AdmissionTable& t = admission.table()->table;
        t.roles.clear();
        for (auto& [peer, handles] : t.admitted)
            for (auto& w : handles)
                if (auto c = w.lock()) live.push_back(std::move(c));
        t.admitted.clear();
    }
    for (auto& c : live) admission.close_connection(c, kNotAMemberCode, kRemoved);
}

std::vector<std::shared_ptr<p2p::Connection>> admitted_set_roles(AdmissionTable& t,
                                                                 decltype(AdmissionTable::roles) roles) {
    std::vector<std::shared_ptr<p2p::Connection>> to_close;
    t.roles = std::move(roles);
    for (auto it = t.admitted.begin(); it != t.admitted.end();) {
        const auto allowed = t.roles.find(it->first);
        std::vector<std::weak_ptr<p2p::Connection>> kept;
        for (auto& w : it->second) {
            auto c = w.lock();
            // A connection that has gone is neither kept nor returned. The others are judged one
            // by one: a peer that changes from Member to Access keeps its access connections and
            // loses the rest.
            if (!c) continue;
            if (allowed != t.roles.end() && role_allows(allowed->second, c->alpn())) kept.push_back(w);
            else to_close.push_back(std::move(c));
        }
        if (kept.empty()) {
            it = t.admitted.erase(it);
        } else {
            it->second = std::move(kept);
            ++it;
        }
    }
    return to_close;
}

void connections_close_unlisted(const Admission& admission, const p2p::NodeId& peer, Role role) {
    std::vector<std::shared_ptr<p2p::Connection>> to_close;
    {
        decltype(AdmissionTable::roles) roles;
        roles.emplace(peer, role);
        to_close = admitted_set_roles(admission.table()->table, std::move(roles));
    }
    for (auto& c : to_close) admission.close_connection(c, kNotAMemberCode, kRemoved);
}

void endpoint_lookup_add_members(const Admission& admission, const std::vector<p2p::NodeAddr>& addrs) {
    AdmissionTable& t = admission.table()->table;
    const auto lookup = admission.lookup();
    std::unordered_set<p2p::NodeId, control::KeyHash> ids;
    for (const auto& a : addrs) ids.insert(a.id);
    if (lookup) {
        // Only ids recorded in `hinted` are removed, so entries from elsewhere stay. With {A, B}
        // hinted and addresses for B and C, A is removed, B and C are set, and {B, C} is recorded.
        for (const auto& id : t.hinted)
            if (!ids.contains(id)) lookup->remove(id);
        for (const auto& a : addrs) lookup->set(a);
    }
    t.hinted = std::move(ids);
}

}  // namespace qv::daemon
