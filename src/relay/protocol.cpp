/*
 * Encodes and decodes everything the relay and its clients exchange: binary frames, the HTTP heads
 * that open a connection or carry a lookup, and the UDP discovery datagrams. A connection starts
 * with an HTTP upgrade; after it, FrameReader cuts the byte stream into frames and parse_frame
 * turns each into a typed value. The challenge and proof frames authenticate a node, with
 * proof_message giving the bytes that are signed and verify_proof checking them. Nothing here does
 * I/O: callers pass in bytes and send what comes back. The encoders append to a buffer, so several
 * frames can go out in one write.
 */
#include "relay/protocol.hpp"

#include <algorithm>
#include <cstring>

#include "base/endian.hpp"
#include "base/text.hpp"

namespace qv::relay {

namespace {

// Signed ahead of the proof's other bytes, so a signature the node key made for another purpose,
// such as an address record, does not pass as a relay proof.
constexpr std::string_view kProofContext = "quorvanet relay proof v1";
constexpr std::string_view kDiscoveryMagic = "QVRD";
constexpr std::uint8_t kDiscoveryAsk = 1;
constexpr std::uint8_t kDiscoveryAnswer = 2;

// Most significant byte first, as load_be32 reads it back: 300 becomes 0, 0, 1, 44.
void put_u32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Every frame starts with these five bytes, the type and then the payload length. The length does
// not count the header itself, and the caller must append exactly that many bytes, or the reader
// takes the next frame from the wrong place.
void header(Bytes& out, FrameType type, std::size_t length) {
    out.push_back(static_cast<std::uint8_t>(type));
    put_u32(out, static_cast<std::uint32_t>(length));
}

// Copies N bytes from offset `at` without a bounds check, so callers settle the size of `bytes`
// first.
template <std::size_t N>
std::array<std::uint8_t, N> take(ByteView bytes, std::size_t at) {
    std::array<std::uint8_t, N> a{};
    std::memcpy(a.data(), bytes.data() + at, N);
    return a;
}

// Only A to Z change, whatever the locale, so both ends get the same bytes from the same name.
std::string lower(std::string_view s) {
    std::string r(s);
    std::transform(r.begin(), r.end(), r.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return r;
}

bool iequals(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Whether a comma-separated header value holds `token` (case-insensitive).
bool has_token(std::string_view value, std::string_view token) {
    // For "keep-alive, Upgrade" the first round compares "keep-alive" and removes it with its
    // comma; the second trims " Upgrade" and matches "upgrade". Without a comma left, substr takes
    // the rest.
    while (!value.empty()) {
        auto comma = value.find(',');
        if (iequals(trim(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// Views into the text given to split_head, which has to outlive them.
struct Head {
    std::string_view start;
    std::vector<std::pair<std::string_view, std::string_view>> fields;
};

constexpr std::size_t kMaxHeaderFields = 64;

// Expects the head up to and including its blank line. Text that ends before the blank line, a
// line without a colon and a field with an empty name all give nullopt.
std::optional<Head> split_head(std::string_view head) {
    Head h;
    auto end = head.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    h.start = head.substr(0, end);
    head.remove_prefix(end + 2);
    while (!head.starts_with("\r\n")) {
        end = head.find("\r\n");
        // The bound is tested before a field is added, so 64 fields pass and a 65th refuses the
        // head.
        if (end == std::string_view::npos || h.fields.size() == kMaxHeaderFields) return std::nullopt;
        auto line = head.substr(0, end);
        head.remove_prefix(end + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        h.fields.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    return h;
}

// Names are compared without regard to case, and the first field of that name is the one returned.
std::optional<std::string_view> field_of(const Head& h, std::string_view name) {
    for (auto& [k, v] : h.fields)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

// Space is excluded as well as control characters. Bytes from 0x80 up fail whether char is signed
// or not: they are negative in one case and above 0x7f in the other.
bool printable_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

void encode_challenge(Bytes& out, const Challenge& challenge) {
    header(out, FrameType::challenge, 1 + challenge.size());
    out.push_back(kVersion);
    append(out, challenge);
}

void encode_proof(Bytes& out, const NodeId& key, const crypto::Signature& signature) {
    header(out, FrameType::proof, key.size() + signature.size());
    append(out, key);
    append(out, signature);
}

void encode_ready(Bytes& out) { header(out, FrameType::ready, 0); }

void encode_packet(Bytes& out, FrameType type, const NodeId& peer, ByteView data) {
    header(out, type, peer.size() + data.size());
    append(out, peer);
    append(out, data);
}

void encode_peer_gone(Bytes& out, const NodeId& peer, GoneReason reason) {
    header(out, FrameType::peer_gone, peer.size() + 1);
    append(out, peer);
    out.push_back(static_cast<std::uint8_t>(reason));
}

void encode_keep_alive(Bytes& out) { header(out, FrameType::keep_alive, 0); }

// The reason is made valid UTF-8 and then cut to the bound between characters. If one byte of room
// is left and the next character takes three, it is dropped whole, so the receiver never sees half
// of it.
void encode_close(Bytes& out, std::string_view reason) {
    std::string text = utf8_lossy(reason);
    std::size_t size = 0;
    std::string_view rest = text;
    while (auto c = utf8_front(rest)) {
        if (size + c->size > kMaxCloseReason) break;
        size += c->size;
        rest.remove_prefix(c->size);
    }
    header(out, FrameType::close, size);
    append(out, as_bytes(std::string_view(text).substr(0, size)));
}

std::string_view frame_type_name(FrameType type) {
    switch (type) {
    case FrameType::challenge: return "challenge";
    case FrameType::proof: return "proof";
    case FrameType::ready: return "ready";
    case FrameType::send: return "send";
    case FrameType::recv: return "recv";
    case FrameType::peer_gone: return "peer-gone";
    case FrameType::keep_alive: return "keep-alive";
    case FrameType::close: return "close";
    }
    return "unknown";
}

// Takes the payload without its header. Each case settles the size before it reads at fixed
// offsets, and the fields are copied out, so the frame stays valid after the reader's buffer moves
// on.
Result<Frame> parse_frame(FrameType type, ByteView p) {
    Frame f;
    f.type = type;
    auto need = [&](std::size_t n, bool exact) -> Status {
        if (exact ? p.size() != n : p.size() < n)
            return fail("{} frame of {} bytes, expected {}{}", frame_type_name(type), p.size(),
                        exact ? "" : "at least ", n);
        return {};
    };
    switch (type) {
    case FrameType::challenge:
        QV_TRY_VOID(need(1 + 32, true));
        if (p[0] != kVersion)
            return fail("relay protocol version {} is not supported (this is version {})", p[0], kVersion);
        f.challenge.challenge = take<32>(p, 1);
        return f;
    case FrameType::proof:
        QV_TRY_VOID(need(32 + 64, true));
        f.proof.key = take<32>(p, 0);
        f.proof.signature = take<64>(p, 32);
        return f;
    case FrameType::ready:
    case FrameType::keep_alive: QV_TRY_VOID(need(0, true)); return f;
    case FrameType::send:
    case FrameType::recv:
        // A packet of exactly 32 bytes is accepted: it names a peer and carries no data.
        QV_TRY_VOID(need(32, false));
        f.packet.peer = take<32>(p, 0);
        f.packet.data.assign(p.begin() + 32, p.end());
        return f;
    case FrameType::peer_gone:
        QV_TRY_VOID(need(33, true));
        f.gone.peer = take<32>(p, 0);
        if (p[32] != static_cast<std::uint8_t>(GoneReason::not_connected))
            return fail("peer-gone frame with unknown reason {}", p[32]);
        return f;
    case FrameType::close:
        if (p.size() > kMaxCloseReason)
            return fail("close frame of {} bytes, at most {}", p.size(), kMaxCloseReason);
        f.close.reason = utf8_lossy(as_chars(p));
        return f;
    }
    return fail("unknown frame type {}", static_cast<unsigned>(type));
}

// Returns how many bytes it took, which may be fewer than it was given. The caller takes the
// finished frame with next() and feeds the remainder again; until then a buffer holding a complete
// frame accepts nothing more. After a failure all input is swallowed, so a feeding loop still
// ends.
std::size_t FrameReader::feed(ByteView bytes) {
    if (failed_) return bytes.size();
    // Compact what the frames already taken left behind before growing.
    if (pos_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
    }
    std::size_t want = kFrameHeader;
    if (buffer_.size() >= kFrameHeader) {
        std::uint32_t length = load_be32(&buffer_[1]);
        // The length comes from the peer, so it is capped before it decides how much to buffer.
        want = kFrameHeader + std::min<std::size_t>(length, kMaxPayload + 1);
    }
    // Takes at most what completes the frame under way (and its header), so the buffer is
    // bounded whatever arrives.
    std::size_t used = 0;
    while (used < bytes.size()) {
        if (buffer_.size() >= want) break;
        std::size_t n = std::min(bytes.size() - used, want - buffer_.size());
        buffer_.insert(buffer_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(used),
                       bytes.begin() + static_cast<std::ptrdiff_t>(used + n));
        used += n;
        // The header has just become complete, so the target grows from the header to the whole
        // frame. With a length of 100 it becomes 105; with 0 the frame is already complete and the
        // next round stops.
        if (buffer_.size() == kFrameHeader && want == kFrameHeader) {
            std::uint32_t length = load_be32(&buffer_[1]);
            if (length > kMaxPayload) break;  // next() reports it
            want = kFrameHeader + length;
        }
    }
    return used;
}

// An empty optional means more bytes are needed; an error is final and is returned by every later
// call, since after a bad frame the start of the next one cannot be trusted.
Result<std::optional<Frame>> FrameReader::next() {
    if (failed_) return std::unexpected(*failed_);
    if (buffer_.size() - pos_ < kFrameHeader) return std::nullopt;
    const std::uint8_t* h = buffer_.data() + pos_;
    std::uint32_t length = load_be32(&h[1]);
    auto type = h[0];
    // Type and length are judged from the header alone, so a bad frame fails at once instead of
    // waiting for a payload that may never come.
    if (type < static_cast<std::uint8_t>(FrameType::challenge) ||
        type > static_cast<std::uint8_t>(FrameType::close)) {
        failed_ = Error(fmt::format("unknown frame type {}", type));
        return std::unexpected(*failed_);
    }
    if (length > kMaxPayload) {
        failed_ = Error(fmt::format("frame of {} bytes is over the bound of {}", length, kMaxPayload));
        return std::unexpected(*failed_);
    }
    if (buffer_.size() - pos_ < kFrameHeader + length) return std::nullopt;
    auto parsed = parse_frame(static_cast<FrameType>(type), ByteView(h + kFrameHeader, length));
    if (!parsed) {
        failed_ = parsed.error();
        return std::unexpected(*failed_);
    }
    // Frames taken are only skipped here; the bytes are removed by the next feed, or at once when
    // nothing is left over.
    pos_ += kFrameHeader + length;
    if (pos_ == buffer_.size()) {
        buffer_.clear();
        pos_ = 0;
    }
    return std::optional<Frame>(std::move(*parsed));
}

// Gives the one spelling of a name that both sides sign and check. "[::1]:443" becomes "::1" and
// "Relay:443" becomes "relay". A bare "::1" has more than one colon, so none is taken for a port
// separator and it stays whole.
std::string relay_name_of_host(std::string_view host) {
    if (host.starts_with('[')) {
        auto close = host.find(']');
        return lower(host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    auto colon = host.rfind(':');
    if (colon != std::string_view::npos && host.find(':') == colon) host = host.substr(0, colon);
    return lower(host);
}

// The layout is the context, a zero byte, the name's length, the name and the challenge. The
// length marks where the name ends, so no other split of name and challenge gives the same bytes;
// it is one byte, hence the cut at 255.
Bytes proof_message(std::string_view relay_name, const Challenge& challenge) {
    Bytes m;
    append(m, as_bytes(kProofContext));
    m.push_back(0);
    const auto name = relay_name.substr(0, 255);
    m.push_back(static_cast<std::uint8_t>(name.size()));
    append(m, as_bytes(name));
    append(m, challenge);
    return m;
}

Status verify_proof(const ProofFrame& proof, const std::vector<std::string>& relay_names,
                    const Challenge& challenge) {
    // Checked before any signature, because points outside the prime-order group can let a
    // signature verify without proving that one holder has the key.
    if (!crypto::is_prime_order_point(proof.key))
        return fail("the node key is not a valid key of the prime-order group");
    // A relay may be dialed by several names and the client signs the one it used, so one match is
    // enough. A proof for a name not in the list fails, which keeps another relay from passing it
    // on here.
    for (auto& name : relay_names)
        if (crypto::verify(proof.key, proof_message(name, challenge), proof.signature)) return {};
    return fail("the signature does not prove the node key for this relay and session");
}

std::string upgrade_request(std::string_view path, std::string_view host_header) {
    return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: {}\r\n\r\n",
                       path.empty() ? "/" : path, host_header, kUpgradeToken);
}

// The length includes the blank line, so bytes after it belong to the body or to the first frames.
// Nullopt means the head is not complete yet.
std::optional<std::size_t> http_head_length(std::string_view bytes) {
    auto end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    return end + 4;
}

namespace {

struct RequestLine {
    Head head;
    std::string_view method, target;
};

// The head split, its request line read: HTTP/1.1 and a printable absolute path.
std::expected<RequestLine, HttpRefusal> request_line(std::string_view text) {
    auto h = split_head(text);
    if (!h) return std::unexpected(HttpRefusal{400, "malformed request head"});
    // The target is what lies between the first and the last space. "GET /a b HTTP/1.1" yields "/a
    // b", which the printable test then refuses for its space, and a line with a single space has
    // no version and is refused here.
    auto sp1 = h->start.find(' ');
    auto sp2 = h->start.rfind(' ');
    if (sp1 == std::string_view::npos || sp1 == sp2)
        return std::unexpected(HttpRefusal{400, "malformed request line"});
    RequestLine l{*h, h->start.substr(0, sp1), h->start.substr(sp1 + 1, sp2 - sp1 - 1)};
    if (h->start.substr(sp2 + 1) != "HTTP/1.1")
        return std::unexpected(HttpRefusal{400, "HTTP/1.1 is needed"});
    if (!l.target.starts_with('/') || !printable_ascii(l.target))
        return std::unexpected(HttpRefusal{400, "malformed request target"});
    return l;
}

}  // namespace

// Both header fields have to agree: Upgrade names the protocol and Connection says the upgrade is
// meant for this hop. A plain visit gets 426 with the protocol to use; a missing Host leaves
// r.host unset.
std::expected<UpgradeRequest, HttpRefusal> parse_upgrade_request(std::string_view head) {
    auto line = request_line(head);
    if (!line) return std::unexpected(std::move(line).error());
    const Head* h = &line->head;
    if (line->method != "GET")
        return std::unexpected(HttpRefusal{405, "only GET upgrades to the relay protocol"});
    const auto target = line->target;
    auto upgrade = field_of(*h, "Upgrade");
    auto connection = field_of(*h, "Connection");
    if (!upgrade || !has_token(*upgrade, kUpgradeToken) || !connection || !has_token(*connection, "upgrade"))
        return std::unexpected(
            HttpRefusal{426, fmt::format("this is a relay: upgrade to {}", kUpgradeToken)});
    UpgradeRequest r;
    r.path = std::string(target);
    if (auto host = field_of(*h, "Host")) r.host = std::string(*host);
    return r;
}

namespace {

// A decimal length of at most 9 digits (a body that long is refused anyway).
std::optional<std::size_t> content_length_of(const Head& h, bool& bad) {
    auto v = field_of(h, "Content-Length");
    if (!v) return std::nullopt;
    auto t = trim(*v);
    if (t.empty() || t.size() > 9 ||
        !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        bad = true;
        return std::nullopt;
    }
    std::size_t n = 0;
    // Nine digits give at most 999999999, which fits even a 32-bit size_t, so the sum cannot
    // overflow.
    for (char c : t) n = n * 10 + static_cast<std::size_t>(c - '0');
    return n;
}

}  // namespace

std::string_view http_status_text(int status) {
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 401: return "Unauthorized";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Error";
    }
}

std::expected<HttpRequestHead, HttpRefusal> parse_request_head(std::string_view head) {
    auto line = request_line(head);
    if (!line) return std::unexpected(std::move(line).error());
    const Head* h = &line->head;
    HttpRequestHead r;
    r.method = std::string(line->method);
    r.target = std::string(line->target);
    // Bodies are read by their declared length alone, so a request framed any other way is refused
    // before anything of its body is interpreted.
    if (field_of(*h, "Transfer-Encoding"))
        return std::unexpected(HttpRefusal{411, "a body needs a Content-Length, not a transfer encoding"});
    bool bad = false;
    r.content_length = content_length_of(*h, bad);
    if (bad) return std::unexpected(HttpRefusal{400, "malformed Content-Length"});
    return r;
}

// The Content-Type is left out when there is no body to describe. Connection: close tells the
// client that one answer ends the connection.
std::string http_response(int status, std::string_view content_type, ByteView body) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, http_status_text(status));
    if (!body.empty()) out += fmt::format("Content-Type: {}\r\n", content_type);
    out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
    out.append(as_chars(body));
    return out;
}

Result<HttpResponseHead> parse_response_head(std::string_view head) {
    auto h = split_head(head);
    // Fixes the offsets used below: in "HTTP/1.1 200 OK" the space is at 8 and the status fills 9
    // to 11, so twelve characters are the least that can be read.
    if (!h || !h->start.starts_with("HTTP/1.") || h->start.size() < 12 || h->start[8] != ' ')
        return fail("the answer is not an HTTP response");
    HttpResponseHead r;
    for (std::size_t i = 9; i < 12; ++i) {
        if (h->start[i] < '0' || h->start[i] > '9') return fail("the answer's status is not a number");
        r.status = r.status * 10 + (h->start[i] - '0');
    }
    if (field_of(*h, "Transfer-Encoding")) return fail("the answer's body has a transfer encoding");
    bool bad = false;
    r.content_length = content_length_of(*h, bad);
    if (bad) return fail("the answer's Content-Length is malformed");
    return r;
}

std::string upgrade_response() {
    return fmt::format("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: {}\r\n\r\n",
                       kUpgradeToken);
}

std::string refusal_response(const HttpRefusal& refusal) {
    std::string_view text = refusal.status == 405   ? "Method Not Allowed"
                            : refusal.status == 426 ? "Upgrade Required"
                            : refusal.status == 431 ? "Request Header Fields Too Large"
                            : refusal.status == 503 ? "Service Unavailable"
                                                    : "Bad Request";
    std::string body = refusal.reason + "\n";
    // A 426 answer has to name the protocol to switch to, so it alone carries the Upgrade field.
    std::string extra = refusal.status == 426 ? fmt::format("Upgrade: {}\r\n", kUpgradeToken) : "";
    return fmt::format(
        "HTTP/1.1 {} {}\r\n{}Content-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: "
        "close\r\n\r\n{}",
        refusal.status, text, extra, body.size(), body);
}

Status check_upgrade_response(std::string_view head) {
    auto h = split_head(head);
    if (!h) return fail("the relay's answer is not an HTTP response");
    // The start line comes from the server and ends up in an error message, so it is cut to 200
    // characters and its control characters are escaped.
    if (!h->start.starts_with("HTTP/1.1 101"))
        return fail("the relay refused the upgrade: {}", escape_controls(h->start.substr(0, 200)));
    auto upgrade = field_of(*h, "Upgrade");
    if (!upgrade || !has_token(*upgrade, kUpgradeToken))
        return fail("the server switched to another protocol than {}", kUpgradeToken);
    return {};
}

// Magic, version, kind and nonce take 22 bytes; zeros fill the rest up to the one size
// parse_discovery_request accepts.
Bytes discovery_request(const Nonce& nonce) {
    Bytes d;
    append(d, as_bytes(kDiscoveryMagic));
    d.push_back(kVersion);
    d.push_back(kDiscoveryAsk);
    append(d, nonce);
    d.resize(kDiscoveryRequestSize, 0);
    return d;
}

std::optional<Nonce> parse_discovery_request(ByteView d) {
    // The exact size is settled first, which makes the fixed offsets below valid. A datagram that
    // does not match gives nullopt and no reason.
    if (d.size() != kDiscoveryRequestSize) return std::nullopt;
    if (as_chars(d.first(4)) != kDiscoveryMagic || d[4] != kVersion || d[5] != kDiscoveryAsk)
        return std::nullopt;
    return take<16>(d, 6);
}

// The layout is fixed at 41 bytes for both families: family at 22, port at 23 and 24, address from
// 25. An IPv4 address fills the first four address bytes and leaves twelve zeros. Port 443 is
// written as 1, 187.
Bytes discovery_response(const Nonce& nonce, const SocketAddr& observed) {
    Bytes d;
    append(d, as_bytes(kDiscoveryMagic));
    d.push_back(kVersion);
    d.push_back(kDiscoveryAnswer);
    append(d, nonce);
    d.push_back(observed.ip.is_v4() ? 4 : 6);
    d.push_back(static_cast<std::uint8_t>(observed.port >> 8));
    d.push_back(static_cast<std::uint8_t>(observed.port));
    std::array<std::uint8_t, 16> addr{};
    std::memcpy(addr.data(), observed.ip.data(), observed.ip.size());
    append(d, addr);
    return d;
}

std::optional<SocketAddr> parse_discovery_response(ByteView d, const Nonce& nonce) {
    if (d.size() != kDiscoveryResponseSize) return std::nullopt;
    if (as_chars(d.first(4)) != kDiscoveryMagic || d[4] != kVersion || d[5] != kDiscoveryAnswer)
        return std::nullopt;
    // Only the answer to this very request counts: a late reply to an earlier one, or a datagram
    // from someone who did not see the nonce, is dropped.
    if (take<16>(d, 6) != nonce) return std::nullopt;
    SocketAddr a;
    const std::uint8_t family = d[22];
    a.port = load_be16(&d[23]);
    auto addr = take<16>(d, 25);
    if (family == 4) {
        // The unused bytes must be zero, so each IPv4 address has exactly one accepted encoding.
        if (std::any_of(addr.begin() + 4, addr.end(), [](std::uint8_t b) { return b != 0; }))
            return std::nullopt;
        a.ip = IpAddr::v4(std::array<std::uint8_t, 4>{addr[0], addr[1], addr[2], addr[3]});
    } else if (family == 6) {
        a.ip = IpAddr::v6(addr);
    } else {
        return std::nullopt;
    }
    return a;
}

}  // namespace qv::relay
