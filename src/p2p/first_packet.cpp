// The protection check of a client's first packet, done before any connection state exists:
// the Initial keys come from the packet's own destination id (RFC 9001, section 5), so anyone
// can build a valid Initial, but a forged or damaged one fails here for a few microseconds
// instead of costing a TLS session and a connection.

#include <gnutls/crypto.h>

#include <array>
#include <cstring>
#include <string_view>

#include "p2p/detail/impl.hpp"

namespace qv::p2p::detail {
namespace {

constexpr std::uint8_t kSaltV1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                    0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

// HKDF-Expand-Label of TLS 1.3 with an empty context.
bool expand_label(std::span<std::uint8_t> secret, std::string_view label, std::uint8_t* out,
                  std::size_t len) {
    std::array<std::uint8_t, 32> info{};
    std::size_t n = 0;
    info[n++] = static_cast<std::uint8_t>(len >> 8);
    info[n++] = static_cast<std::uint8_t>(len);
    info[n++] = static_cast<std::uint8_t>(6 + label.size());
    std::memcpy(&info[n], "tls13 ", 6);
    n += 6;
    std::memcpy(&info[n], label.data(), label.size());
    n += label.size();
    info[n++] = 0;
    gnutls_datum_t key{secret.data(), static_cast<unsigned>(secret.size())};
    gnutls_datum_t in{info.data(), static_cast<unsigned>(n)};
    return gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &key, &in, out, len) == 0;
}

// Reads a QUIC variable-length integer at `pos`; false when it runs past `len`.
bool read_varint(const std::uint8_t* data, std::size_t len, std::size_t& pos, std::uint64_t& out) {
    if (pos >= len) return false;
    std::size_t n = std::size_t{1} << (data[pos] >> 6);
    if (pos + n > len) return false;
    out = data[pos] & 0x3f;
    for (std::size_t i = 1; i < n; ++i) out = (out << 8) | data[pos + i];
    pos += n;
    return true;
}

}  // namespace

bool first_packet_protection_ok(const std::uint8_t* data, std::size_t len, const ngtcp2_pkt_hd& hd,
                                std::vector<std::uint8_t>& scratch, std::size_t* payload) {
    if (hd.version != NGTCP2_PROTO_VER_V1 || len < 7) return false;
    // Header: flags, version, destination id, source id, token, length; then the packet number.
    std::size_t pos = 5;
    for (int id = 0; id < 2; ++id) {
        if (pos >= len) return false;
        pos += 1 + data[pos];
    }
    std::uint64_t token_len = 0, length = 0;
    if (!read_varint(data, len, pos, token_len) || token_len > len - pos) return false;
    pos += static_cast<std::size_t>(token_len);
    if (!read_varint(data, len, pos, length) || length > len - pos || length < 4 + 16) return false;
    const std::size_t pn_offset = pos;
    const std::size_t end = pn_offset + static_cast<std::size_t>(length);

    std::array<std::uint8_t, 32> initial{}, client{};
    gnutls_datum_t ikm{const_cast<std::uint8_t*>(hd.dcid.data), static_cast<unsigned>(hd.dcid.datalen)};
    gnutls_datum_t salt{const_cast<std::uint8_t*>(kSaltV1), sizeof kSaltV1};
    if (gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &ikm, &salt, initial.data()) != 0) return false;
    std::array<std::uint8_t, 16> key{}, hp{};
    std::array<std::uint8_t, 12> iv{};
    if (!expand_label(initial, "client in", client.data(), client.size()) ||
        !expand_label(client, "quic key", key.data(), key.size()) ||
        !expand_label(client, "quic iv", iv.data(), iv.size()) ||
        !expand_label(client, "quic hp", hp.data(), hp.size()))
        return false;

    // Header protection: AES-128 of the sample, one block (CBC with a zero IV is ECB here).
    std::array<std::uint8_t, 16> mask{}, zero{};
    gnutls_datum_t hp_key{hp.data(), hp.size()}, hp_iv{zero.data(), zero.size()};
    gnutls_cipher_hd_t hph = nullptr;
    if (gnutls_cipher_init(&hph, GNUTLS_CIPHER_AES_128_CBC, &hp_key, &hp_iv) != 0) return false;
    int rv = gnutls_cipher_encrypt2(hph, data + pn_offset + 4, 16, mask.data(), mask.size());
    gnutls_cipher_deinit(hph);
    if (rv != 0) return false;

    const std::uint8_t first = data[0] ^ (mask[0] & 0x0f);
    const std::size_t pn_len = (first & 0x03) + 1;
    const std::size_t aad_len = pn_offset + pn_len;
    scratch.resize(len);
    std::memcpy(scratch.data(), data, aad_len);
    scratch[0] = first;
    std::uint64_t pn = 0;
    for (std::size_t i = 0; i < pn_len; ++i) {
        scratch[pn_offset + i] = data[pn_offset + i] ^ mask[1 + i];
        pn = (pn << 8) | scratch[pn_offset + i];
    }
    for (std::size_t i = 0; i < 8; ++i) iv[iv.size() - 1 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));

    gnutls_datum_t k{key.data(), key.size()};
    gnutls_aead_cipher_hd_t aead = nullptr;
    if (gnutls_aead_cipher_init(&aead, GNUTLS_CIPHER_AES_128_GCM, &k) != 0) return false;
    std::size_t out_len = len - aad_len;
    rv = gnutls_aead_cipher_decrypt(aead, iv.data(), iv.size(), scratch.data(), aad_len, 16, data + aad_len,
                                    end - aad_len, scratch.data() + aad_len, &out_len);
    gnutls_aead_cipher_deinit(aead);
    gnutls_memset(key.data(), 0, key.size());
    if (rv != 0) return false;
    scratch.resize(aad_len + out_len);
    if (payload) *payload = aad_len;
    return true;
}

std::vector<Bytes> first_packet_alpns(std::span<const std::uint8_t> payload) {
    // The CRYPTO frames' bytes from offset 0 on; PADDING and PING are skipped, anything else
    // (an ACK has no place in a client's first packet) ends the reading.
    std::vector<std::uint8_t> hello;
    std::size_t pos = 0;
    const std::uint8_t* d = payload.data();
    const std::size_t n = payload.size();
    while (pos < n) {
        std::uint64_t type = 0;
        if (!read_varint(d, n, pos, type)) return {};
        if (type == 0x00 || type == 0x01) continue;
        if (type != 0x06) break;
        std::uint64_t offset = 0, length = 0;
        if (!read_varint(d, n, pos, offset) || !read_varint(d, n, pos, length) || length > n - pos) return {};
        // Pieces in order only; a later piece first means the hello cannot be read here.
        if (offset != hello.size()) return {};
        hello.insert(hello.end(), d + pos, d + pos + length);
        pos += static_cast<std::size_t>(length);
    }
    // The hello: type 1, a 24-bit length, version, random, session id, cipher suites,
    // compression methods, then the extensions; ALPN is extension 16 (RFC 8446, RFC 7301).
    const auto be = [&](std::size_t at, int bytes) {
        std::size_t v = 0;
        for (int i = 0; i < bytes; ++i) v = (v << 8) | hello[at + static_cast<std::size_t>(i)];
        return v;
    };
    if (hello.size() < 4 || hello[0] != 1) return {};
    const std::size_t end = 4 + be(1, 3);
    if (end > hello.size()) return {};
    std::size_t at = 4 + 2 + 32;
    const auto skip = [&](int len_bytes) {
        if (at + static_cast<std::size_t>(len_bytes) > end) return false;
        at += static_cast<std::size_t>(len_bytes) + be(at, len_bytes);
        return at <= end;
    };
    if (at > end || !skip(1) || !skip(2) || !skip(1) || at + 2 > end) return {};
    const std::size_t exts_end = at + 2 + be(at, 2);
    at += 2;
    if (exts_end > end) return {};
    while (at + 4 <= exts_end) {
        const std::size_t type = be(at, 2), len = be(at + 2, 2);
        at += 4;
        if (at + len > exts_end) return {};
        if (type == 16) {
            if (len < 2 || 2 + be(at, 2) != len) return {};
            std::vector<Bytes> labels;
            for (std::size_t p = at + 2; p < at + len;) {
                const std::size_t l = hello[p];
                if (l == 0 || p + 1 + l > at + len) return {};
                labels.emplace_back(hello.begin() + static_cast<std::ptrdiff_t>(p + 1),
                                    hello.begin() + static_cast<std::ptrdiff_t>(p + 1 + l));
                p += 1 + l;
            }
            return labels;
        }
        at += len;
    }
    return {};
}

}  // namespace qv::p2p::detail
