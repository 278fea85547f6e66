// A registrar's ticket taken while the state folder's disk is full: a small tmpfs, filled first,
// in a mount namespace of a child process of its own (root). The routers go into force, the old
// kept ticket stays whole, the status shows the fetch, and the failure is logged with the path.

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "daemon/customer/kept_ticket.hpp"
#include "daemon/customer/targets.hpp"
#include "daemon/support/renew_world.hpp"
#include "daemon/support/stderr_capture.hpp"

namespace qv::daemon::customer {
namespace {

// 0 when every check held; the failing check's number otherwise.
int take_on_a_full_disk(const std::filesystem::path& dir) {
    if (::unshare(CLONE_NEWNS) != 0) return 100;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 101;
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) return 102;
    const auto path = dir / "access.ticket";
    const KeptTicket old{"old", 1, "https://registrar.test/", {}};
    if (!kept_ticket_write(path, old)) return 103;
    {
        std::ofstream fill(dir / "fill", std::ios::binary);
        const std::string block(4096, 'x');
        while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
    }
    auto world = std::make_shared<test::FakeWorld>();
    RenewContext ctx;
    ctx.registrar = "https://registrar.test/";
    ctx.configured = *routers_from_ticket({test::router("r1", 1)});
    ctx.in_force = ctx.configured;
    ctx.ticket_path = path;
    ctx.renew = std::make_shared<gate::Renew>();
    const auto ticket = test::ticket_with({test::router("r1", 1), test::router("r2", 2)});
    ctx.network = ticket.network;
    ctx.ipv4 = ticket.ipv4;
    ctx.world = world;
    testing::CapturedLog captured("quorvanetd::renew=warn");
    renew_handle_ticket(ctx, ticket, control::access_ticket_to_text(ticket));
    const std::string log = captured.text();
    if (log.find("keeping the registrar's ticket: writing " + path.string() + ": ") == std::string::npos)
        return 1;
    if (world->in_force.size() != 1 || world->in_force[0].size() != 2) return 2;
    auto text = read_file(path, kKeptTicketLimit);
    if (!text || kept_ticket_parse(*text) != old) return 3;
    if (ctx.renew->status.fetched != world->wall) return 4;
    return 0;
}

TEST(CustomerFullDisk, TheTicketIsInForceAndTheOldFileWhole) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test mounts a tmpfs in a mount namespace";
    test::TempFolder folder;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(take_on_a_full_disk(folder.dir));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the check that failed (100+: the tmpfs could not be made)";
}

}  // namespace
}  // namespace qv::daemon::customer
