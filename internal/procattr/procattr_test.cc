/*
 * Runs real sh and sleep children to check how arguments, process group and cancellation reach
 * them.
 */
#include "internal/procattr/procattr.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace varnel::procattr {
namespace {

TEST(Procattr, PlainCommandRuns) {
  // After sh -c, the word behind the script becomes $0 and the next one $1, so "a b" must arrive
  // unsplit.
  const std::string script = "echo $0 \"$1\"; ps -o pgid= -p $$ | tr -d ' '";
  Cmd cmd = Command("sh", {"-c", script, "sh", "a b"});
  EXPECT_EQ(cmd.opts.argv, (std::vector<std::string>{"sh", "-c", script, "sh", "a b"}));
  auto out = cmd.Run();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->status.Ok());
  // The child stays in our process group: no extra attributes.
  EXPECT_EQ(out->out, "sh a b\n" + std::to_string(getpgrp()) + "\n");
}

TEST(Procattr, ContextEndsTheChild) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Cmd cmd = CommandContext(ctx, "sleep", {"600"});
  auto p = cmd.Start();
  ASSERT_TRUE(p) << p.error().message();
  cancel();
  auto st = (*p)->Wait();
  ASSERT_TRUE(st);
  // No cancel grace was set in opts, hence SIGKILL.
  EXPECT_EQ(st->signal, SIGKILL);
}

}  // namespace
}  // namespace varnel::procattr
