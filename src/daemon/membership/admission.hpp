#pragma once
// Who may connect: the admission check that the endpoint runs after each handshake, and the
// table it reads. The membership refresh rewrites the table from the chain; the check lets
// members in on every label, customers on the access label only, and closes everyone else with
// code 1, "not a member". Every connection let in is remembered weakly, so that the refresh can
// close those of peers that lose their place.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "control/definition.hpp"
#include "p2p/endpoint.hpp"

namespace qv::daemon {

inline constexpr std::string_view kAccessAlpn = "quorvanet/access/1";
inline constexpr std::uint64_t kNotAMemberCode = 1;
inline constexpr std::string_view kNotAMember = "not a member";
inline constexpr std::string_view kRemoved = "removed";

enum class Role : std::uint8_t { Member, Access };

struct AdmissionTable {
    std::unordered_map<p2p::NodeId, Role, control::KeyHash> roles;
    std::unordered_map<p2p::NodeId, std::vector<std::weak_ptr<p2p::Connection>>, control::KeyHash> admitted;
    std::unordered_set<p2p::NodeId, control::KeyHash> hinted;
};

// The table shared by the node, the membership and the hooks, all on the node's owner.
struct SharedAdmissionTable {
    AdmissionTable table;
};

class Admission final : public p2p::AdmissionHooks {
public:
    // `lookup` is the endpoint's address book, which the refresh fills from the hints. Connections
    // are closed on `executor` (the endpoint's) when one is given, else where the closer runs.
    Admission(std::shared_ptr<SharedAdmissionTable> table, std::shared_ptr<p2p::AddressBook> lookup,
              std::optional<asio::any_io_executor> executor = std::nullopt);

    std::optional<p2p::Refusal> after_handshake(const p2p::HandshakeInfo& info,
                                                const std::shared_ptr<p2p::Connection>& conn) override;

    // The decision alone, recording `conn` when it is admitted.
    std::optional<p2p::Refusal> admit(const p2p::NodeId& peer, ByteView alpn,
                                      const std::shared_ptr<p2p::Connection>& conn);

    // The endpoint takes the hooks when it is bound, and only then has its address book and
    // executor: they are given here afterwards.
    void attach(std::shared_ptr<p2p::AddressBook> lookup, asio::any_io_executor executor);

    const std::shared_ptr<SharedAdmissionTable>& table() const { return table_; }
    // None once the endpoint is gone.
    std::shared_ptr<p2p::AddressBook> lookup() const;
    // Closes `conn` with an application code and reason on the endpoint's executor.
    void close_connection(const std::shared_ptr<p2p::Connection>& conn, std::uint64_t code,
                          std::string_view reason) const;

private:
    std::shared_ptr<SharedAdmissionTable> table_;
    std::shared_ptr<p2p::AddressBook> lookup_;  // given at construction
    // Weak: the endpoint holds these hooks, and the book attached is the endpoint's own.
    std::weak_ptr<p2p::AddressBook> attached_;
    bool is_attached_ = false;
    std::optional<asio::any_io_executor> executor_;
};

// Whether a peer of `role` may use the protocol `alpn`.
bool role_allows(Role role, ByteView alpn);

// Empties the roles (nobody is admitted any more) and closes every admitted connection that is
// still open with code 1, "removed".
void connections_close_removed(const Admission& admission);

// Replaces the roles by `roles` and takes out of `admitted` every connection that they no longer
// allow (or that has gone); the connections kept keep their order. Returns those to close, for
// the caller to close once the table is consistent again.
std::vector<std::shared_ptr<p2p::Connection>> admitted_set_roles(AdmissionTable& t,
                                                                 decltype(AdmissionTable::roles) roles);

// Admits `peer` alone, as `role`, and closes with code 1, "removed" every admitted connection
// that this no longer allows; the connections kept keep their order.
void connections_close_unlisted(const Admission& admission, const p2p::NodeId& peer, Role role);

// Makes the addresses this daemon put into the endpoint's address book exactly `addrs`: the
// entries of the peers not in it go, those in it are set.
void endpoint_lookup_add_members(const Admission& admission, const std::vector<p2p::NodeAddr>& addrs);

}  // namespace qv::daemon
