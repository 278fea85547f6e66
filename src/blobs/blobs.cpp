/*
 * Transfers blobs named by their BLAKE3 hash over a stream, one request to a stream. The asking
 * side calls ask, read_size, read_content and read_end in that order, as each takes up the stream
 * where the one before stopped. The serving side runs serve_stream, which reads a fixed-size
 * request, consults `decide`, and sends the size and the bytes from a Store, or ends the stream
 * without a byte.
 */
#include "blobs/blobs.hpp"

#include <algorithm>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "base/hex.hpp"

namespace qv::blobs {
namespace {

constexpr std::size_t kFirstBuffer = 1024;
constexpr std::size_t kChunk = 64 * 1024;

// Fills `buf`; false when the stream ended first (after `*got` bytes).
asio::awaitable<Result<bool>> read_exact(p2p::Stream& stream, std::span<std::uint8_t> buf, std::size_t* got) {
    *got = 0;
    while (*got < buf.size()) {
        // One read may bring only part of what is wanted, so the loop asks for the remainder until
        // the buffer is full.
        auto n = co_await stream.read(buf.subspan(*got));
        if (!n) co_return std::unexpected(std::move(n).error());
        if (*n == 0) co_return false;
        *got += *n;
    }
    co_return true;
}

}  // namespace

// The layout is the kind in byte 0, the hash in bytes 1 to 32 and the children flag in byte 33;
// request_decode must keep to the same offsets.
std::array<std::uint8_t, kRequestSize> request_encode(const Request& r) {
    std::array<std::uint8_t, kRequestSize> out{};
    out[0] = r.kind;
    std::copy(r.hash.begin(), r.hash.end(), out.begin() + 1);
    out[33] = r.children ? 1 : 0;
    return out;
}

Request request_decode(const std::array<std::uint8_t, kRequestSize>& bytes) {
    Request r;
    r.kind = bytes[0];
    std::copy(bytes.begin() + 1, bytes.begin() + 33, r.hash.begin());
    // Only the lowest bit counts, and the others are ignored. The kind is taken over unchecked;
    // serve_stream compares it.
    r.children = (bytes[33] & 1) != 0;
    return r;
}

Store::Store(const std::vector<std::string>& blobs) {
    for (const auto& b : blobs) {
        const ByteView view(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
        // Equal blobs share one hash, and emplace keeps the first of them.
        blobs_.emplace(crypto::blake3(view), std::make_shared<const std::string>(b));
    }
}

std::shared_ptr<const std::string> Store::get(const Hash& hash) const {
    auto it = blobs_.find(hash);
    return it == blobs_.end() ? nullptr : it->second;
}

asio::awaitable<Status> serve_stream(p2p::Stream& stream, const Store& store, const Decide& decide) {
    std::array<std::uint8_t, kRequestSize> raw{};
    std::size_t got = 0;
    auto read = co_await read_exact(stream, raw, &got);
    if (!read) co_return std::unexpected(std::move(read).error().context("reading the request"));
    if (!*read) co_return fail("the request ended after {} of {} bytes", got, kRequestSize);
    const Request request = request_decode(raw);
    std::shared_ptr<const std::string> blob;
    const bool permitted = decide(request);
    if (permitted && request.kind == static_cast<std::uint8_t>(Kind::get)) blob = store.get(request.hash);
    // A refusal, a kind other than get and an unknown hash all end the stream with nothing sent,
    // so the asker cannot tell them apart.
    if (!blob) co_return stream.finish();
    std::array<std::uint8_t, 8> size{};
    std::uint64_t n = blob->size();
    // Least significant byte first: a blob of 1000 bytes sends E8 03 and six zeros. An empty blob
    // still sends its eight bytes, which sets it apart from a missing one.
    for (auto& b : size) {
        b = static_cast<std::uint8_t>(n);
        n >>= 8;
    }
    if (auto w = co_await stream.write(size); !w) co_return std::unexpected(std::move(w).error());
    const auto* data = reinterpret_cast<const std::uint8_t*>(blob->data());
    // In chunks, so that a large blob waits on flow control instead of being buffered whole.
    for (std::size_t at = 0; at < blob->size(); at += kChunk) {
        const std::size_t len = std::min(kChunk, blob->size() - at);
        if (auto w = co_await stream.write(ByteView(data + at, len)); !w)
            co_return std::unexpected(std::move(w).error());
    }
    co_return stream.finish();
}

asio::awaitable<Status> ask(p2p::Stream& stream, const Request& request) {
    const auto bytes = request_encode(request);
    if (auto w = co_await stream.write(bytes); !w) co_return std::unexpected(std::move(w).error());
    // Finishes only the sending side; the answer is still read from the same stream.
    co_return stream.finish();
}

asio::awaitable<Result<std::uint64_t>> read_size(p2p::Stream& stream) {
    std::array<std::uint8_t, 8> raw{};
    std::size_t got = 0;
    auto read = co_await read_exact(stream, raw, &got);
    if (!read) co_return std::unexpected(std::move(read).error());
    if (!*read) {
        if (got == 0) co_return fail("the answer ended before the size: no blob by that hash");
        co_return fail("the answer ended inside the size, after {} of 8 bytes", got);
    }
    std::uint64_t size = 0;
    // Starts from the last byte, the most significant, to undo the order serve_stream writes.
    for (std::size_t i = 8; i-- > 0;) size = size << 8 | raw[i];
    co_return size;
}

asio::awaitable<Result<std::string>> read_content(p2p::Stream& stream, std::uint64_t size, const Hash& hash) {
    std::string out;
    // The announced size is the peer's claim, so memory is not reserved for it; the string grows
    // only with bytes that have arrived.
    out.reserve(kFirstBuffer);
    crypto::Blake3 hasher;
    std::vector<std::uint8_t> buf(std::min<std::uint64_t>(size, kChunk) + 1);
    while (out.size() < size) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - out.size()));
        auto n = co_await stream.read(std::span(buf.data(), want));
        if (!n) co_return std::unexpected(std::move(n).error().context("reading the content"));
        if (*n == 0) co_return fail("the content ended after {} of {} bytes", out.size(), size);
        hasher.update(ByteView(buf.data(), *n));
        out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    // The hash can be checked only once everything is in, and no content is returned before it
    // matches. A size of 0 skips the loop but is still checked, against the hash of empty input.
    if (hasher.finalize() != hash) co_return fail("the content does not hash to {}", to_hex(hash));
    co_return out;
}

// Succeeds only when the stream ends right here, so it also waits for the peer to finish.
asio::awaitable<Status> read_end(p2p::Stream& stream) {
    std::array<std::uint8_t, 1> b{};
    auto n = co_await stream.read(b);
    if (!n) co_return std::unexpected(std::move(n).error());
    if (*n != 0) co_return fail("more bytes came after the content");
    co_return Status{};
}

}  // namespace qv::blobs
