#pragma once
// Signed records: a 64-byte Ed25519 signature, then the body in the compact encoding. The
// signature covers the record kind's context label (with its terminating zero byte) and the
// body. Every reader checks in one fixed order, and the first failure is its RecordError:
// length, decoding, canonical form, the kind's rules, signature.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "control/encoding.hpp"
#include "crypto/ed25519.hpp"

namespace qv::control {

// Context labels, each with its terminating zero byte.
inline constexpr std::string_view block_context{"quorvanet block v1\0", 19};
inline constexpr std::string_view gossip_context{"quorvanet gossip v3\0", 20};
inline constexpr std::string_view ticket_request_context{"quorvanet ticket request 1\0", 27};

inline constexpr std::size_t signature_size = 64;

class RecordError {
public:
    // Declaration order is fixed.
    enum class Kind : std::uint8_t {
        Length,
        Malformed,
        NotCanonical,
        BadSignature,
        NotAnOwner,
        WrongSigner,
        Invalid,
        Encoding,
    };

    static RecordError length() { return RecordError(Kind::Length); }
    static RecordError malformed(DecodeError e) { return RecordError(Kind::Malformed, e); }
    static RecordError not_canonical() { return RecordError(Kind::NotCanonical); }
    static RecordError bad_signature() { return RecordError(Kind::BadSignature); }
    static RecordError not_an_owner() { return RecordError(Kind::NotAnOwner); }
    static RecordError wrong_signer() { return RecordError(Kind::WrongSigner); }
    static RecordError invalid(std::string text) { return RecordError(Kind::Invalid, std::move(text)); }
    static RecordError encoding() { return RecordError(Kind::Encoding); }

    Kind kind() const { return kind_; }
    // The decode error of a Malformed record: its cause.
    std::optional<DecodeError> decode_error() const { return decode_; }
    // The rule's text of an Invalid record.
    const std::string& invalid_text() const { return text_; }

    std::string to_string() const;
    // As a plain error for callers that only report it.
    Error to_error() const { return Error(to_string()); }

    friend bool operator==(const RecordError&, const RecordError&) = default;

private:
    explicit RecordError(Kind k) : kind_(k) {}
    RecordError(Kind k, DecodeError e) : kind_(k), decode_(e) {}
    RecordError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}

    Kind kind_;
    std::optional<DecodeError> decode_;
    std::string text_;
};

template <class T>
using RecordResult = std::expected<T, RecordError>;

// The bytes a signer signs: the context label (zero byte included), then the body.
Bytes signing_message(std::string_view context, ByteView body);

// Signs `body` under `context` and returns the complete record: signature, then body.
Bytes sign_record(const crypto::SecretKey& key, std::string_view context, ByteView body);

// Strict Ed25519 verification of the record's signature over `context` and its body.
bool verify_record(const crypto::PublicKey& key, std::string_view context, ByteView record);

struct RecordBounds {
    std::size_t min_size;
    std::size_t max_size;
};

// The common record-reading steps in their order. `decode(Decoder&)` reads the value,
// `write(const T&, Bytes&)` is the kind's canonical writer, `rules(const T&)` runs the kind's
// rule checks and returns the key that must have signed. Returns the value; the caller keeps a
// copy of the record. A `pre_decode(ByteView body)` step may refuse a record between the length
// check and decoding (the block format check).
template <class T, class Pre, class Decode, class Write, class Rules>
RecordResult<T> read_signed_record(ByteView record, RecordBounds bounds, std::string_view context,
                                   Pre&& pre_decode, Decode&& decode, Write&& write, Rules&& rules) {
    // 1. length
    if (record.size() < bounds.min_size || record.size() > bounds.max_size || record.size() < signature_size)
        return std::unexpected(RecordError::length());
    ByteView body = record.subspan(signature_size);
    if (std::optional<RecordError> early = pre_decode(body)) return std::unexpected(std::move(*early));
    // 2. decoding
    Decoder d(body);
    Decoded<T> value = decode(d);
    if (!value) return std::unexpected(RecordError::malformed(value.error()));
    // 3. canonical form: one value, one byte string
    Bytes again;
    again.reserve(body.size());
    write(*value, again);
    if (again.size() != body.size() || !std::equal(again.begin(), again.end(), body.begin()))
        return std::unexpected(RecordError::not_canonical());
    // 4. the kind's rules, giving the signing key
    RecordResult<crypto::PublicKey> key = rules(*value);
    if (!key) return std::unexpected(std::move(key).error());
    // 5. signature
    if (!verify_record(*key, context, record)) return std::unexpected(RecordError::bad_signature());
    return std::move(*value);
}

}  // namespace qv::control

template <>
struct fmt::formatter<qv::control::RecordError> : fmt::formatter<std::string_view> {
    auto format(const qv::control::RecordError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
template <>
struct fmt::formatter<qv::control::DecodeError> : fmt::formatter<std::string_view> {
    auto format(const qv::control::DecodeError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text(), ctx);
    }
};
