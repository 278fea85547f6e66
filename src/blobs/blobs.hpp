#pragma once
// Our content-addressed blob transfer over the endpoint's bidirectional streams: one request per
// stream, answered by the blob whose BLAKE3 hash it names, or by nothing.
//
// On the wire, on a stream of a connection under kLabel:
//   request (asker → holder), 34 bytes: kind (1 Get, 2 Observe), the 32-byte hash, flags (bit 0:
//     the blob's child blobs are asked too); the asker then finishes its side;
//   answer (holder → asker): the size as u64 little-endian, then exactly that many bytes, then
//     the end of the stream. A refusal, an unknown hash or an unknown kind ends the stream before
//     the size, so the asker reads "not held" without learning why.
// The asker bounds the size before it reads any content and checks BLAKE3 over the whole
// content before it hands it on; the size bound makes checking chunk by chunk unnecessary.
//
// Everything here runs on the endpoint's executor.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "crypto/blake3.hpp"
#include "p2p/endpoint.hpp"

namespace qv::blobs {

inline constexpr std::string_view kLabel = "quorvanet/sets/1";
inline constexpr std::size_t kRequestSize = 34;

using Hash = crypto::Hash;

enum class Kind : std::uint8_t { get = 1, observe = 2 };

struct Request {
    std::uint8_t kind = 0;  // a Kind, or what an asker sent that is none
    Hash hash{};
    bool children = false;  // child blobs asked as well
    friend bool operator==(const Request&, const Request&) = default;
};

std::array<std::uint8_t, kRequestSize> request_encode(const Request& r);
// Reads any 34 bytes: the kind is checked by the holder, the flags' other bits are ignored.
Request request_decode(const std::array<std::uint8_t, kRequestSize>& bytes);

// A read-only store of blobs by their BLAKE3 hash; copies share the bytes.
class Store {
public:
    using Blobs = std::map<Hash, std::shared_ptr<const std::string>>;
    Store() = default;
    // Each blob under the BLAKE3 hash of its bytes.
    explicit Store(const std::vector<std::string>& blobs);
    // Blobs whose hashes the caller knows (each the BLAKE3 of its bytes), shared, not copied.
    explicit Store(Blobs blobs) : blobs_(std::move(blobs)) {}
    // The blob of that hash, or null.
    std::shared_ptr<const std::string> get(const Hash& hash) const;
    std::size_t size() const { return blobs_.size(); }

private:
    Blobs blobs_;
};

// Whether the holder may answer a request; it sees every request, of any kind.
using Decide = std::function<bool(const Request&)>;

// Answers one stream: reads its request, asks `decide`, and writes a permitted Get's blob from
// `store`. Nothing but a Get is ever answered with a blob (we keep no watched state for an
// Observe): every other request's stream ends before a size. A refusal is not a failure; what
// fails is the stream itself (the request broke off, a write failed).
asio::awaitable<Status> serve_stream(p2p::Stream& stream, const Store& store, const Decide& decide);

// The asking side, step by step, so that the caller can tell the steps' failures apart.
// Writes the request and finishes this side.
asio::awaitable<Status> ask(p2p::Stream& stream, const Request& request);
// The announced size; an end of the stream before it fails with "ended before the size: no blob
// by that hash".
asio::awaitable<Result<std::uint64_t>> read_size(p2p::Stream& stream);
// Exactly `size` bytes (the caller has bounded it) in a buffer that grows from 1024 bytes, then
// their BLAKE3 checked against `hash`.
asio::awaitable<Result<std::string>> read_content(p2p::Stream& stream, std::uint64_t size, const Hash& hash);
// The end of the answer: fails when anything comes after the content.
asio::awaitable<Status> read_end(p2p::Stream& stream);

}  // namespace qv::blobs
