#pragma once
// What the owner tools' tests share: a networks folder of their own, node keys, and a local
// daemon stand-in that reads published chains with the control model's chain reader and merges
// them as a member does.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "base/hex.hpp"
#include "base/ip.hpp"
#include "cli/owner/daemon.hpp"
#include "cli/owner/output.hpp"
#include "control/network_chain.hpp"
#include "control/network_id.hpp"
#include "crypto/ed25519.hpp"

namespace qv::cli::test {

namespace fs = std::filesystem;

inline IpAddr A(std::string_view text) { return *IpAddr::parse(text); }
inline IpPrefix P(std::string_view text) { return *IpPrefix::parse(text); }

inline control::NodeId new_node_id() { return crypto::SecretKey::generate().public_key(); }

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

inline unsigned mode_of(const fs::path& p) {
    return static_cast<unsigned>(fs::status(p).permissions()) & 0777;
}

class OwnerDir : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv-owner-XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        root_ = tmpl;
        dir_ = root_ / "networks";
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
    fs::path dir_;  // the networks folder, not made yet
};

// The local daemon as the owner's commands see it. Published chains are read with
// chain_from_text and merged into the chain held, as a member adopts blocks.
class FakeOwnerDaemon : public OwnerDaemon {
public:
    std::optional<DaemonStatus> status_value;
    std::optional<control::Chain> held;
    std::optional<std::string> joined_name;  // reported when a publish makes it join
    std::optional<std::string> refuse;       // the error text of every publish
    bool other_reply = false;                // answer publish with another kind of reply
    int chain_requests = 0;
    int publish_requests = 0;

    static FakeOwnerDaemon member_of(const control::Chain& chain, const control::NodeId& self) {
        FakeOwnerDaemon d;
        d.status_value = DaemonStatus{to_hex(self), control::network_id_to_text(chain.network())};
        d.held = chain;
        return d;
    }
    static FakeOwnerDaemon in_no_network(const control::NodeId& self) {
        FakeOwnerDaemon d;
        d.status_value = DaemonStatus{to_hex(self), std::nullopt};
        return d;
    }

    std::optional<DaemonStatus> status() override { return status_value; }

    std::optional<std::string> chain() override {
        ++chain_requests;
        if (!held) return std::nullopt;
        return control::chain_to_text(held->blocks());
    }

    Result<std::optional<DaemonPublished>> publish(const std::string& text) override {
        ++publish_requests;
        if (refuse) return std::unexpected(Error(*refuse));
        if (other_reply) return std::optional<DaemonPublished>();
        auto chain = control::chain_from_text<control::Definition>(text);
        if (!chain) return std::unexpected(control::to_error(chain.error()));
        DaemonPublished out;
        if (!held) {
            held = *chain;
            status_value->network = control::network_id_to_text(chain->network());
            out.joined_name = joined_name;
        } else {
            auto merged = held->merge_blocks(chain->blocks());
            if (!merged) return std::unexpected(control::to_error(merged.error()));
        }
        out.height = held->height();
        out.hash = to_hex(held->head().hash);
        return std::optional<DaemonPublished>(out);
    }
};

}  // namespace qv::cli::test
