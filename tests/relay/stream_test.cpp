#include "relay/stream.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "relay/support/tls_support.hpp"

namespace qv::relay {
namespace {

// A folder removed with what it holds at the end of the test.
struct Scratch {
    std::string dir;
    Scratch() {
        char tmpl[] = "/tmp/qvrelay-roots-XXXXXX";
        if (::mkdtemp(tmpl)) dir = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// One file or a list of one: the same reading, the same errors, the file named first.
TEST(TlsClientCredentials, OneFileReadsLikeAListOfOne) {
    Scratch scratch;
    ASSERT_FALSE(scratch.dir.empty());
    auto pki = testing::make_self_signed("127.0.0.1");
    ASSERT_TRUE(pki) << pki.error().joined();
    const std::string empty = scratch.dir + "/empty.pem", garbled = scratch.dir + "/garbled.pem",
                      fifo = scratch.dir + "/fifo.pem";
    std::ofstream(empty) << "# nothing here\n";
    std::ofstream(garbled) << "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string file;
        bool ok;
    };
    const Case cases[] = {
        {pki->cert, true},
        {scratch.dir + "/missing.pem", false},
        {empty, false},
        {garbled, false},
        // Refused, not waited on for a writer.
        {fifo, false},
        {scratch.dir, false},
    };
    for (const auto& c : cases) {
        auto one = TlsClientCredentials::load(std::optional<std::string>(c.file));
        auto list = TlsClientCredentials::load(std::vector{c.file});
        EXPECT_EQ(one.has_value(), c.ok) << c.file;
        EXPECT_EQ(list.has_value(), c.ok) << c.file;
        if (c.ok || one || list) continue;
        EXPECT_EQ(one.error().chain(), list.error().chain()) << c.file;
        EXPECT_EQ(one.error().chain().front(), "reading CA certificates from " + c.file)
            << one.error().joined();
    }
    EXPECT_TRUE(TlsClientCredentials::load(std::nullopt));
    EXPECT_TRUE(TlsClientCredentials::load(std::vector<std::string>{}));
}

}  // namespace
}  // namespace qv::relay
