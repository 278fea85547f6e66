/*
 * Compares the BLAKE3 wrapper with the b3sum program and with fixed hashes, in plain and
 * key-derivation mode. The b3sum helper writes the input to a temporary file and runs the program
 * through the shell, so the tests need b3sum on the path and a writable /tmp.
 */
#include "crypto/blake3.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/hex.hpp"

namespace qv::crypto {
namespace {

// Runs the b3sum program on `data` and returns its hexadecimal output.
std::string b3sum(const Bytes& data, const std::string& extra = "") {
    // A writable array, because mkstemp replaces the X characters in place with the name it chose.
    char path[] = "/tmp/qv-b3sum-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
    std::string cmd = "b3sum --no-names " + extra + " " + path;
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    char buf[256] = {};
    std::string out = fgets(buf, sizeof buf, p) ? buf : "";
    // The exit status is checked too, so a missing b3sum fails here with the command shown.
    EXPECT_EQ(pclose(p), 0) << cmd;
    std::filesystem::remove(path);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Sizes around BLAKE3's 1024-byte chunks: empty, 3 bytes, 3082 bytes (three chunks and 10 bytes)
// and 1 MiB. The pattern repeats every 251 bytes, which does not line up with the chunks, so
// swapped chunks would show.
std::vector<Bytes> inputs() {
    Bytes pattern(1 << 20);
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i % 251);
    Bytes odd(1025 * 3 + 7, 0xa5);
    return {Bytes{}, Bytes{'a', 'b', 'c'}, odd, pattern};
}

TEST(Blake3, AgreesWithB3sum) {
    for (const auto& in : inputs()) {
        EXPECT_EQ(to_hex(blake3(in)), b3sum(in)) << in.size();
        // Fed in uneven pieces, the incremental hasher gives the same hash.
        Blake3 h;
        // Pieces of 1, 4, 13, 40 and so on, with the last one cut to what is left. The position
        // must advance by the old step before the step grows. Empty input makes no update call at
        // all.
        for (std::size_t at = 0, step = 1; at < in.size(); at += step, step = step * 3 + 1)
            h.update(ByteView(in).subspan(at, std::min(step, in.size() - at)));
        EXPECT_EQ(h.finalize(), blake3(in)) << in.size();
    }
}

TEST(Blake3, KnownHashes) {
    EXPECT_EQ(to_hex(blake3({})), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
    EXPECT_EQ(to_hex(blake3(as_bytes("abc"))),
              "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Blake3, DeriveKey) {
    // The reference test vectors' context with empty input.
    EXPECT_EQ(to_hex(blake3_derive_key("BLAKE3 2019-12-27 16:29:52 test vectors context", {})),
              "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d");
    // Contains spaces, so it is put in single quotes for the shell.
    const std::string context = "quorvanet 2026 test context";
    for (const auto& in : inputs())
        EXPECT_EQ(to_hex(blake3_derive_key(context, in)), b3sum(in, "--derive-key '" + context + "'"))
            << in.size();
    // The same input under different contexts must give different keys.
    EXPECT_NE(blake3_derive_key("a", as_bytes("x")), blake3_derive_key("b", as_bytes("x")));
}

}  // namespace
}  // namespace qv::crypto
