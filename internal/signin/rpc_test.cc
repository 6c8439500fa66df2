#include "internal/signin/rpc.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/support.h"

namespace varnel::signin {
namespace {

// A peer in sh: it asks something of its own at once, answers the first
// call twice, the second with a string id and then by ending. Its request
// may be read before or after the first call is written, so the two lines
// it reads are compared in either order; a refusal that got lost leaves
// the call waiting until its time-out.
TEST(Rpc, AnswersNotesRequestsAndAnEnd) {
  const std::string dir = varnel::testing::MakeTempDir("rpc");
  const std::string prog = dir + "/peer";
  varnel::testing::WriteFile(prog,
                             "#!/bin/sh\n"
                             "echo '{\"method\":\"early\",\"params\":{\"n\":1}}'\n"
                             "echo '{\"id\":7,\"method\":\"ask/you\"}'\n"
                             "read one\n"
                             "read two\n"
                             "printf '%s\\n%s\\n' \"$one\" \"$two\" > '" +
                                 dir +
                                 "/got'\n"
                                 "echo 'not json'\n"
                                 "echo '{\"id\":1,\"result\":{\"a\":1}}'\n"
                                 "echo '{\"id\":1,\"result\":{\"a\":2}}'\n"
                                 "read second\n"
                                 "echo '{\"id\":\"2\",\"result\":{}}'\n"
                                 "echo 'bye https://x.example/secret'\n");
  ASSERT_EQ(::chmod(prog.c_str(), 0700), 0);
  ScopedContext ctx(WithTimeout(Context::Background(), seconds(60)));
  Result<std::unique_ptr<Rpc>> rpc = Rpc::Start(ctx, ProcOptions{.argv = {prog}}, true);
  ASSERT_TRUE(rpc);
  Result<std::string> a = (*rpc)->call(ctx, "initialize", R"({"x":1})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, R"({"a":1})");
  const std::string call = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"x\":1}}\n";
  const std::string refusal =
      "{\"jsonrpc\":\"2.0\",\"id\":7,\"error\":{\"code\":-32601,\"message\":\"Varnel's sign-in does not "
      "handle ask/you\"}}\n";
  const std::string got = varnel::testing::ReadFile(dir + "/got");
  EXPECT_TRUE(got == call + refusal || got == refusal + call) << got;
  std::optional<RpcNote> note = (*rpc)->notes().TryPop();
  ASSERT_TRUE(note);
  EXPECT_EQ(note->method, "early");
  EXPECT_EQ(note->params, R"({"n":1})");

  Result<std::string> b = (*rpc)->call(ctx, "second", "");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "the program ended: {\"id\":\"2\",\"result\":{}}\nbye [link]");
}

}  // namespace
}  // namespace varnel::signin
