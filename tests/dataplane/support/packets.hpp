#pragma once
// IP packets for the data-plane tests: a header and then filler.

#include <cstring>

#include "base/bytes.hpp"
#include "dataplane/support/values.hpp"

namespace qv::dataplane::test {

// IPv4 of `len` bytes with a 20-byte header; `first` is the byte after the header (an ICMP
// type, or the high byte of a UDP source port).
inline Bytes v4(std::size_t len, const char* src, const char* dst, std::uint8_t proto = 17,
                std::uint8_t first = 0, bool df = true, std::uint16_t frag_offset = 0) {
    Bytes p(len, 0x33);
    p[0] = 0x45;
    p[1] = 0;
    p[2] = static_cast<std::uint8_t>(len >> 8);
    p[3] = static_cast<std::uint8_t>(len);
    p[6] = static_cast<std::uint8_t>((df ? 0x40 : 0) | (frag_offset >> 8));
    p[7] = static_cast<std::uint8_t>(frag_offset);
    p[8] = 64;
    p[9] = proto;
    std::memcpy(&p[12], A(src).data(), 4);
    std::memcpy(&p[16], A(dst).data(), 4);
    if (len > 20) p[20] = first;
    return p;
}

inline Bytes v6(std::size_t len, const char* src, const char* dst, std::uint8_t next = 17,
                std::uint8_t first = 0) {
    Bytes p(len, 0x44);
    p[0] = 0x60;
    p[1] = p[2] = p[3] = 0;
    p[4] = static_cast<std::uint8_t>((len - 40) >> 8);
    p[5] = static_cast<std::uint8_t>(len - 40);
    p[6] = next;
    p[7] = 64;
    std::memcpy(&p[8], A(src).data(), 16);
    std::memcpy(&p[24], A(dst).data(), 16);
    if (len > 40) p[40] = first;
    return p;
}

// A UDP packet from `sport`.
inline Bytes udp4(const char* src, const char* dst, std::uint16_t sport, std::uint16_t frag_offset = 0) {
    Bytes p = v4(60, src, dst, 17, 0, true, frag_offset);
    p[20] = static_cast<std::uint8_t>(sport >> 8);
    p[21] = static_cast<std::uint8_t>(sport);
    return p;
}
inline Bytes udp6(const char* src, const char* dst, std::uint16_t sport, std::uint8_t next = 17) {
    Bytes p = v6(80, src, dst, next);
    p[40] = static_cast<std::uint8_t>(sport >> 8);
    p[41] = static_cast<std::uint8_t>(sport);
    return p;
}

}  // namespace qv::dataplane::test
