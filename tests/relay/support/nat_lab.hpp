#pragma once
// Three network namespaces for tests that run as root: a home behind a NAT, and a public side.
//
//   [home] 10.<n>.0.2/25 --- 10.<n>.0.1/25 [nat] 10.<n>.0.129/25 --- 10.<n>.0.130/25 [pub]
//
// The NAT namespace forwards and masquerades what leaves toward pub (nft), so pub sees home's
// traffic from 10.<n>.0.129. Names carry the process id; the destructor removes the namespaces
// (and with them the veth pairs). `Inside` moves the calling thread into a namespace for as long
// as it lives; sockets opened meanwhile stay there.

#include <string>

namespace qv::relay::testing {

class NatLab {
public:
    NatLab();
    ~NatLab();
    NatLab(const NatLab&) = delete;
    NatLab& operator=(const NatLab&) = delete;

    bool ok = false;
    std::string failure;  // the command that failed and what it printed
    std::string home, nat, pub;
    int net = 0;
    std::string home_ip() const;
    std::string nat_wan_ip() const;
    std::string pub_ip() const;

    class Inside {
    public:
        explicit Inside(const std::string& ns);
        ~Inside();
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;
        bool ok = false;

    private:
        int saved_ = -1;
    };

private:
    bool run(const std::string& command);
};

}  // namespace qv::relay::testing

// Skips the test without root, fails it when the namespaces cannot be made.
#define QV_RELAY_NAT_LAB(lab)                                          \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces"; \
    ::qv::relay::testing::NatLab lab;                                  \
    ASSERT_TRUE(lab.ok) << lab.failure
