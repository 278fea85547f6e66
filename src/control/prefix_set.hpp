#pragma once
// Prefix sets: the text a set travels as, its one canonical form and the hash over that form.
// The chain names a set only by its SetHash; any node holding the prefixes can rebuild the exact
// bytes the hash covers.
//
// Set text: lines split at "\n" (a "\r" before it is part of the separator), counted from 1;
// each line loses everything from its first "#", then surrounding Unicode white space; an empty
// line is skipped, any other holds one prefix "address/length" without host bits and of a
// length above 0. At most 100000 prefixes, duplicates included.
//
// Canonical form: sorted (IPv4 before IPv6, then by address, then shorter first), without
// duplicates. Canonical text: "address/length\n" per prefix, IPv6 in RFC 5952 form.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "base/shared_list.hpp"
#include "control/types.hpp"
#include "control/variant_error.hpp"

namespace qv::control {

inline constexpr std::size_t max_set_prefixes = 100000;

struct SetFileRefusals {
    struct NotAPrefix {
        std::size_t line;
        std::string text;  // the line after comment removal and trimming
        bool operator==(const NotAPrefix&) const = default;
    };
    struct HostBits {
        std::size_t line;
        IpPrefix prefix;
        bool operator==(const HostBits&) const = default;
    };
    struct WholeInternet {
        std::size_t line;
        bool operator==(const WholeInternet&) const = default;
    };
    struct TooMany {
        bool operator==(const TooMany&) const = default;
    };
    struct BadHash {
        std::string text;
        bool operator==(const BadHash&) const = default;
    };

    using Alternatives = std::variant<NotAPrefix, HostBits, WholeInternet, TooMany, BadHash>;

    bool operator==(const SetFileRefusals&) const = default;
};

class SetFileError : public SetFileRefusals,
                     public VariantError<SetFileError, SetFileRefusals::Alternatives> {
public:
    using VariantError::VariantError;

    std::string to_string() const;

    friend bool operator==(const SetFileError&, const SetFileError&) = default;
};

struct PrefixSet {
    SharedList<IpPrefix> prefixes;  // canonical form; copies of the set share it
    SetHash hash{};
};

std::expected<PrefixSet, SetFileError> prefix_set_parse(std::string_view text);
// The canonical text of `prefixes` in the order given (callers pass a canonical list).
std::string prefix_set_text(std::span<const IpPrefix> prefixes);
// BLAKE3 of prefix_set_text(prefixes), without building the text as one string.
SetHash prefix_set_hash(std::span<const IpPrefix> prefixes);
// Exactly 64 lower-case hexadecimal digits.
std::expected<SetHash, SetFileError> set_hash_parse(std::string_view text);
std::string hash_to_hex(const SetHash& hash);
std::string set_hash_debug(const SetHash& hash);  // "SetHash(" + hex + ")"

}  // namespace qv::control
