/*
 * Asks who holds the other end of a Unix socket pair that this process made itself, so the answer
 * must be its own user id; a pipe, which has no peer credentials, must give an error that names
 * the step.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/peer_uid.hpp"

namespace qv {
namespace {

TEST(PeerUid, TheKernelsRecordOfTheOtherEnd) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const auto uid = peer_uid(pair[0]);
    ASSERT_TRUE(uid) << uid.error().joined();
    EXPECT_EQ(*uid, ::getuid());
    ::close(pair[0]);
    ::close(pair[1]);

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const auto refused = peer_uid(pipe_fds[0]);  // not a socket
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().joined().starts_with("reading peer credentials")) << refused.error().joined();
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace qv
