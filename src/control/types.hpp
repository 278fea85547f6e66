#pragma once
// Value types shared by every control record: ids, hashes and what an announcement names.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>

#include "base/ip.hpp"
#include "crypto/blake3.hpp"
#include "crypto/ed25519.hpp"

namespace qv::control {

// An Ed25519 public key: node ids, customer ids, signers, senders and wires.
using NodeId = crypto::PublicKey;
// A network is named by its owner's public key. Inside records it is taken as raw bytes; the
// block reader checks that it is a key before verifying with it.
using NetworkId = std::array<std::uint8_t, 32>;
// BLAKE3 of a block's complete record.
using BlockId = crypto::Hash;
// BLAKE3 of a prefix set's canonical text.
using SetHash = std::array<std::uint8_t, 32>;

// What an announcement lets out or leaves out: an IP prefix (index 0) or a named set (index 1).
// The variant order is the encoding's index order.
class Destination {
public:
    Destination() = default;
    static Destination prefix(IpPrefix p) { return Destination(std::move(p)); }
    static Destination set(std::string name) { return Destination(std::move(name)); }

    bool is_prefix() const { return v_.index() == 0; }
    bool is_set() const { return v_.index() == 1; }
    std::size_t index() const { return v_.index(); }
    const IpPrefix& as_prefix() const { return std::get<0>(v_); }
    const std::string& set_name() const { return std::get<1>(v_); }

    // The prefix in slash notation, or the bare set name.
    std::string to_string() const { return is_prefix() ? as_prefix().to_string() : set_name(); }

    friend bool operator==(const Destination&, const Destination&) = default;

private:
    explicit Destination(IpPrefix p) : v_(std::in_place_index<0>, std::move(p)) {}
    explicit Destination(std::string s) : v_(std::in_place_index<1>, std::move(s)) {}
    std::variant<IpPrefix, std::string> v_;
};

}  // namespace qv::control
