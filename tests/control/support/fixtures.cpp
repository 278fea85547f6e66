/*
 * Builds repeatable keys, transactions and signed blocks from small seeds and fixed numbers. Node
 * ids are the public keys of seeded keys, so a test can name the same node again by its seed.
 * next_block links a block to the one before it, and fixture_chain calls it repeatedly to grow a
 * chain from the genesis.
 */
#include "control/support/fixtures.hpp"

namespace qv::control::testing {

crypto::SecretKey key(std::uint8_t seed) {
    crypto::Seed s{};
    // The other seed bytes stay zero, so different arguments give different seeds.
    s[0] = seed;
    return crypto::SecretKey::from_seed(s);
}

NodeId node_id(std::uint8_t seed) { return key(seed).public_key(); }

std::array<std::uint8_t, 32> not_a_point() {
    std::array<std::uint8_t, 32> a;
    a.fill(0xFF);
    // The encoding is little-endian and the top bit of byte 31 is the sign of x, so 0x7F leaves
    // that bit clear and all 255 bits of y set.
    a[31] = 0x7F;
    return a;
}

AddNode add_node(std::uint8_t seed, std::string name) {
    AddNode a;
    a.node.id = node_id(seed);
    a.node.name = std::move(name);
    return a;
}

std::vector<Transaction> one_of_each_kind() {
    // The parse result is dereferenced unchecked, so these literals must be well formed.
    auto v4 = [](const char* t) { return *IpAddr::parse(t); };
    auto pfx = [](const char* t) { return *IpPrefix::parse(t); };
    AddNode add = add_node(20, "relay");
    add.node.ipv4 = v4("10.1.0.1");
    add.node.tags = {"exit", "eu"};
    SetHash h{};
    h[0] = 0xAB;
    // The ids differ from entry to entry: seed 21 is removed though only seed 20 is added. The
    // list is a set of samples, not a history to apply in order.
    return {
        add,
        RemoveNode{node_id(21)},
        RenameNode{node_id(22), "gate"},
        SetIpv4{node_id(23), v4("10.1.0.9")},
        SetTags{node_id(24), {"a", "b-c"}},
        SetPool{pfx("10.1.0.0/16")},
        SetRoutes{node_id(25), {pfx("192.168.0.0/24"), pfx("fd00:1::/32")}},
        SetCustomerPool{pfx("100.64.0.0/24")},
        AddCustomer{node_id(26), v4("100.64.0.2")},
        RemoveCustomer{node_id(27)},
        SetPrefixSet{"web", h},
        SetAnnouncement{node_id(28),
                        {Destination::set("web"), Destination::prefix(pfx("0.0.0.0/0"))},
                        {Destination::prefix(pfx("203.0.113.0/24"))}},
    };
}

SignedBlock next_block(const crypto::SecretKey& owner, const SignedBlock* prev,
                       std::vector<Transaction> txs) {
    // The genesis has height 0 and a value-initialised previous id. The time grows by 1000 per
    // block, so height 3 gives 1700000003000.
    std::uint64_t height = prev ? prev->block.height + 1 : 0;
    BlockId prev_id = prev ? prev->id() : BlockId{};
    return block_new(owner, height, prev_id, 1'700'000'000'000 + height * 1000, std::move(txs));
}

}  // namespace qv::control::testing

namespace qv::control::testing {

std::vector<SignedBlock> fixture_chain() {
    const crypto::SecretKey owner = key(1);
    auto v4 = [](const char* t) { return *IpAddr::parse(t); };
    auto pfx = [](const char* t) { return *IpPrefix::parse(t); };
    AddNode relay = add_node(20, "relay");
    relay.node.ipv4 = v4("10.1.0.1");
    relay.node.tags = {"exit"};
    AddNode gate = add_node(21, "gate");
    gate.node.ipv4 = v4("10.1.0.2");
    SetHash web{};
    // The cast keeps the low eight bits of the product; byte 3, for example, is 21.
    for (std::size_t i = 0; i < web.size(); ++i) web[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<SignedBlock> out;
    out.push_back(next_block(owner, nullptr, {SetPool{pfx("10.1.0.0/16")}, relay}));
    // next_block is done with the pointer into out before push_back can reallocate the vector.
    out.push_back(next_block(owner, &out.back(), {gate}));
    out.push_back(next_block(owner, &out.back(),
                             {SetRoutes{node_id(20), {pfx("192.168.7.0/24"), pfx("fd00:7::/32")}}}));
    out.push_back(
        next_block(owner, &out.back(),
                   {SetCustomerPool{pfx("100.64.0.0/24")}, AddCustomer{node_id(22), v4("100.64.0.2")}}));
    // The set "web" is defined before the announcement that names it, and seed 21 is the gate
    // added at height 1.
    out.push_back(
        next_block(owner, &out.back(),
                   {SetPrefixSet{"web", web},
                    SetAnnouncement{node_id(21),
                                    {Destination::set("web"), Destination::prefix(pfx("0.0.0.0/0"))},
                                    {Destination::prefix(pfx("203.0.113.0/24"))}}}));
    return out;
}

}  // namespace qv::control::testing
