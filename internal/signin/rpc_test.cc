#include "internal/signin/rpc.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/support.h"

namespace varnel::signin {
namespace {

// A peer in sh: it answers the first call twice, the second with a string
// id and then by ending.
TEST(Rpc, AnswersNotesRequestsAndAnEnd) {
  const std::string dir = varnel::testing::MakeTempDir("rpc");
  const std::string prog = dir + "/peer";
  varnel::testing::WriteFile(prog,
                             "#!/bin/sh\n"
                             "echo '{\"method\":\"early\",\"params\":{\"n\":1}}'\n"
                             "echo '{\"id\":7,\"method\":\"ask/you\"}'\n"
                             "read first\n"
                             "echo \"$first\" > '" +
                                 dir +
                                 "/first'\n"
                                 "read refusal\n"
                                 "echo \"$refusal\" > '" +
                                 dir +
                                 "/refusal'\n"
                                 "echo 'not json'\n"
                                 "echo '{\"id\":1,\"result\":{\"a\":1}}'\n"
                                 "echo '{\"id\":1,\"result\":{\"a\":2}}'\n"
                                 "read second\n"
                                 "echo '{\"id\":\"2\",\"result\":{}}'\n"
                                 "echo 'bye https://x.example/secret'\n");
  ASSERT_EQ(::chmod(prog.c_str(), 0700), 0);
  Result<std::unique_ptr<Rpc>> rpc = Rpc::Start(Context::Background(), ProcOptions{.argv = {prog}}, true);
  ASSERT_TRUE(rpc);
  Result<std::string> a = (*rpc)->call(Context::Background(), "initialize", R"({"x":1})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, R"({"a":1})");
  EXPECT_EQ(varnel::testing::ReadFile(dir + "/first"),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"x\":1}}\n");
  EXPECT_EQ(
      varnel::testing::ReadFile(dir + "/refusal"),
      "{\"jsonrpc\":\"2.0\",\"id\":7,\"error\":{\"code\":-32601,\"message\":\"Varnel's sign-in does not "
      "handle ask/you\"}}\n");
  std::optional<RpcNote> note = (*rpc)->notes().TryPop();
  ASSERT_TRUE(note);
  EXPECT_EQ(note->method, "early");
  EXPECT_EQ(note->params, R"({"n":1})");

  Result<std::string> b = (*rpc)->call(Context::Background(), "second", "");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "the program ended: {\"id\":\"2\",\"result\":{}}\nbye [link]");
}

}  // namespace
}  // namespace varnel::signin
