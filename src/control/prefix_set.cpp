/*
 * Turns set text into a sorted list of prefixes without duplicates, together with its BLAKE3 hash,
 * and reads and prints such hashes. Parsing checks line by line, packs each prefix into an integer
 * key, sorts the keys and unpacks them again. The text and the hash share one line writer, so the
 * hash covers exactly the bytes the text function gives for the same list.
 */
#include "control/prefix_set.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "base/text.hpp"
#include "crypto/blake3.hpp"

namespace qv::control {
namespace {

// Writes "address/length\n" at `out` (room for 64 bytes) and returns its end.
char* write_line(char* out, const IpPrefix& p) {
    out += p.write_text(std::span<char, IpPrefix::text_max>(out, IpPrefix::text_max)).size();
    *out++ = '\n';
    return out;
}

// Sorting by integer keys instead of IpPrefix's byte-wise comparison: the canonical order is
// (family, address as a 128-bit number, length), which the key's fields give in that order.
struct SortKey {
    std::uint8_t family;
    std::uint64_t hi, lo;
    std::uint8_t len;
    // Compares the fields in declaration order, so moving a field would change the canonical order
    // and the hashes built on it.
    auto operator<=>(const SortKey&) const = default;
};

std::uint64_t big_endian_u64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

SortKey key_of(const IpPrefix& p) {
    const std::uint8_t* b = p.addr().v6_bytes().data();  // IPv4 uses the first 4 bytes, the rest are 0
    return {static_cast<std::uint8_t>(p.family()), big_endian_u64(b), big_endian_u64(b + 8), p.len()};
}

IpPrefix prefix_of(const SortKey& k) {
    std::array<std::uint8_t, 16> b;
    for (int i = 0; i < 8; ++i) {
        // Undoes big_endian_u64: byte 0 comes from the shift by 56, byte 7 from the shift by 0.
        b[i] = static_cast<std::uint8_t>(k.hi >> (56 - 8 * i));
        b[8 + i] = static_cast<std::uint8_t>(k.lo >> (56 - 8 * i));
    }
    if (k.family == static_cast<std::uint8_t>(Family::v4)) {
        return IpPrefix(IpAddr::v4(std::array<std::uint8_t, 4>{b[0], b[1], b[2], b[3]}), k.len);
    }
    return IpPrefix(IpAddr::v6(b), k.len);
}

struct Text {
    std::string operator()(const SetFileError::NotAPrefix& e) const {
        return fmt::format("line {}: {} is not a prefix", e.line, e.text);
    }
    std::string operator()(const SetFileError::HostBits& e) const {
        return fmt::format("line {}: {} has host bits set", e.line, e.prefix);
    }
    std::string operator()(const SetFileError::WholeInternet& e) const {
        return fmt::format("line {}: a set is not the whole Internet", e.line);
    }
    std::string operator()(const SetFileError::TooMany&) const {
        return fmt::format("more than {} prefixes", max_set_prefixes);
    }
    std::string operator()(const SetFileError::BadHash& e) const {
        return fmt::format("{} is not a set's hash (64 lowercase hex digits)", e.text);
    }
};

}  // namespace

std::string SetFileError::to_string() const { return std::visit(Text{}, v_); }

std::expected<PrefixSet, SetFileError> prefix_set_parse(std::string_view text) {
    PrefixSet set;
    std::vector<SortKey> keys;
    std::size_t line_no = 0;
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        // Without a newline the rest of the text is the last line; a final newline starts no
        // further line.
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        ++line_no;
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);
        line = trim_unicode_space(line);
        if (line.empty()) continue;
        const auto p = IpPrefix::parse(line);
        if (!p) return std::unexpected(SetFileError::NotAPrefix{line_no, std::string(line)});
        if (p->has_host_bits()) return std::unexpected(SetFileError::HostBits{line_no, *p});
        if (p->len() == 0) return std::unexpected(SetFileError::WholeInternet{line_no});
        // Runs before duplicates are removed: 100000 prefixes pass, and one more fails even if it
        // repeats an earlier one.
        if (keys.size() == max_set_prefixes) return std::unexpected(SetFileError::TooMany{});
        keys.push_back(key_of(*p));
    }
    // Without host bits the order is total, so any sort gives the same list.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<IpPrefix> prefixes;
    prefixes.reserve(keys.size());
    for (const SortKey& k : keys) prefixes.push_back(prefix_of(k));
    set.prefixes = std::move(prefixes);
    // Taken over the canonical list, so line order, comments and repeats in the text leave the
    // hash unchanged.
    set.hash = prefix_set_hash(set.prefixes);
    return set;
}

std::string prefix_set_text(std::span<const IpPrefix> prefixes) {
    std::string out;
    out.reserve(prefixes.size() * 20);
    char line[64];
    for (const IpPrefix& p : prefixes) out.append(line, write_line(line, p));
    return out;
}

SetHash prefix_set_hash(std::span<const IpPrefix> prefixes) {
    crypto::Blake3 h;
    char buf[8192];
    char* at = buf;
    for (const IpPrefix& p : prefixes) {
        // write_line needs room for 64 bytes, so the buffer is emptied once fewer remain; where
        // the chunks split does not affect the hash.
        if (buf + sizeof buf - at < 64) {
            h.update(as_bytes(std::string_view(buf, at)));
            at = buf;
        }
        at = write_line(at, p);
    }
    // Adds the lines still buffered; a short list reaches the hash only here.
    h.update(as_bytes(std::string_view(buf, at)));
    return h.finalize();
}

std::expected<SetHash, SetFileError> set_hash_parse(std::string_view text) {
    SetHash h{};
    // Case is tested separately because from_hex_into also accepts upper-case digits.
    const bool lower_hex = std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    if (text.size() != 2 * h.size() || !lower_hex || !from_hex_into(text, h)) {
        return std::unexpected(SetFileError::BadHash{std::string(text)});
    }
    return h;
}

std::string hash_to_hex(const SetHash& hash) { return to_hex(hash); }

std::string set_hash_debug(const SetHash& hash) { return "SetHash(" + to_hex(hash) + ")"; }

}  // namespace qv::control
