/*
 * Follows raw descriptor numbers after their owners have moved, closed or gone out of scope, to
 * show who closes what and when. A second test covers the scope guard.
 */
#include "internal/base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/base/scope.h"

namespace varnel {
namespace {

// F_GETFD changes nothing and fails on a number that is not open.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

TEST(Fd, PipeEndsAreCloseOnExecAndOwned) {
  int read_fd, write_fd;
  {
    Result<PipeFds> p = Pipe();
    ASSERT_TRUE(p) << ErrText(p);
    read_fd = p->read.get();
    write_fd = p->write.get();
    for (int fd : {read_fd, write_fd}) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    // This byte is read back through the moved owner below, which proves the descriptor still
    // works.
    ASSERT_EQ(::write(write_fd, "x", 1), 1);
    // Moved, the descriptor has one owner still.
    UniqueFd moved = std::move(p->read);
    EXPECT_FALSE(p->read.valid());
    char c = 0;
    EXPECT_EQ(::read(moved.get(), &c, 1), 1);
    EXPECT_EQ(moved.Close(), 0);
    EXPECT_FALSE(isOpen(read_fd));
    EXPECT_TRUE(isOpen(write_fd));
  }
  // Leaving the block destroyed p, which closed the write end.
  EXPECT_FALSE(isOpen(write_fd));

  // A duplicate is used so that closing it leaves stderr open.
  UniqueFd held(::dup(STDERR_FILENO));
  const int raw = held.release();
  EXPECT_FALSE(held.valid());
  EXPECT_TRUE(isOpen(raw));
  held.reset(raw);
  held.reset();
  EXPECT_FALSE(isOpen(raw));
}

TEST(Fd, ScopeGuardRunsUnlessDismissed) {
  int runs = 0;
  {
    ScopeGuard g([&] { ++runs; });
  }
  {
    ScopeGuard g([&] { ++runs; });
    g.Dismiss();
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace varnel
