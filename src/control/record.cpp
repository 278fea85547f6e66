/*
 * Builds, signs and verifies records, and words the reasons for refusing one. Signing and
 * verifying both rebuild the signed bytes through signing_message, so the two sides cannot drift
 * apart. The context goes into the signature but not into the record, so a reader must supply the
 * same one.
 */
#include "control/record.hpp"

#include <algorithm>

namespace qv::control {

std::string RecordError::to_string() const {
    switch (kind_) {
    case Kind::Length: return "not a signed record (bad length)";
    case Kind::Malformed:
        // An absent decode error gives an empty cause instead of reading an empty optional.
        return fmt::format("malformed record: {}", decode_ ? decode_->text() : std::string_view());
    case Kind::NotCanonical: return "record is not canonically encoded";
    case Kind::BadSignature: return "bad signature";
    case Kind::NotAnOwner: return "the network id is not an owner key";
    case Kind::WrongSigner: return "the record must be signed by its own signer";
    case Kind::Invalid: return fmt::format("invalid record: {}", text_);
    case Kind::Encoding: return "not base32";
    }
    return "not base32";
}

Bytes signing_message(std::string_view context, ByteView body) {
    Bytes m;
    m.reserve(context.size() + body.size());
    append(m, as_bytes(context));
    append(m, body);
    return m;
}

Bytes sign_record(const crypto::SecretKey& key, std::string_view context, ByteView body) {
    crypto::Signature sig = key.sign(signing_message(context, body));
    Bytes record(sig.begin(), sig.end());
    append(record, body);
    return record;
}

bool verify_record(const crypto::PublicKey& key, std::string_view context, ByteView record) {
    // Must come before the copy and the subspan, which need 64 bytes; a record of exactly 64 is
    // verified with an empty body.
    if (record.size() < signature_size) return false;
    crypto::Signature sig;
    std::copy_n(record.begin(), signature_size, sig.begin());
    return crypto::verify(key, signing_message(context, record.subspan(signature_size)), sig);
}

}  // namespace qv::control
