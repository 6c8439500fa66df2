/*
 * Checks the describing of files from request to answer with a shell script in place of the claude
 * program. SetUp writes the script and puts its folder first in PATH; answer() stores what it will
 * print, and describe() sends the request. The script leaves its prompt, arguments and working
 * folder in files, which the tests read afterwards to see how it was called. The last test needs
 * no runner and covers the text functions alone.
 */
#include "internal/gitwork/git_graph.h"
#include "internal/gitwork/git_work_test.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "internal/base/env.h"
#include "internal/base/json.h"
#include "internal/runner/runner.h"
#include "internal/tools/small_run.h"
#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::runner {
namespace {

using ::varnel::testing::bg;
using ::varnel::testing::MakeTempDir;
using ::varnel::testing::ReadFile;
using ::varnel::testing::WriteFile;

// A claude program that keeps its prompt and arguments and prints what the
// test put in its answer file.
class Graph : public ::testing::Test {
 protected:
  // The script stores stdin as the prompt and each argument in brackets, so that an empty argument
  // still shows as []. It then prints the answer file, copies a `stderr` file if there is one, and
  // exits with the number in `status`, or 0 without that file.
  void SetUp() override {
    bin_ = MakeTempDir("bin");
    WriteFile(bin_ + "/claude", "#!/bin/sh\ncat > '" + bin_ +
                                    "/prompt'\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > '" + bin_ +
                                    "/args'\npwd > '" + bin_ + "/dir'\ncat '" + bin_ +
                                    "/answer'\n"
                                    "[ -f '" +
                                    bin_ + "/stderr' ] && cat '" + bin_ +
                                    "/stderr' >&2\n"
                                    "exit $(cat '" +
                                    bin_ + "/status' 2>/dev/null || echo 0)\n");
    ::chmod((bin_ + "/claude").c_str(), 0755);
    Options o;
    o.Name = "Studio";
    o.Log = Logger::Memory();
    o.Env = {"PATH=" + bin_ + ":/usr/bin:/bin", "HOME=" + MakeTempDir("home")};
    o.Now = &RealClock();
    r_ = Runner::New(std::move(o));
  }
  void answer(const std::string& result, bool is_error = false) {
    // The three input counts differ, so the expected sum of 17 shows that each was added exactly
    // once.
    boost::json::object usage{{"input_tokens", 10},
                              {"cache_creation_input_tokens", 5},
                              {"cache_read_input_tokens", 2},
                              {"output_tokens", 7}};
    boost::json::object o{{"is_error", is_error}, {"result", result}, {"usage", usage}};
    WriteFile(bin_ + "/answer", boost::json::serialize(o));
  }
  // `files` is the JSON text of the array, not a path.
  Response describe(const std::string& files) {
    return graphAnswer(gitOf(*r_), bg(), RawJson{R"({"files":)" + files + "}"});
  }
  std::string bin_;
  std::unique_ptr<Runner> r_;
};

TEST_F(Graph, DescribesTheFilesAsked) {
  const std::string long_text(401, 'x');
  // One answer with several edge cases: prose around the array, an id given as text, a repeated
  // id, ids below and above the range of two files, and a summary one letter over the limit. Only
  // the first item and the last survive.
  answer(
      "Here you go:\n[{\"id\":\"1\",\"summary\":\"Parses\\n  the   config.\"},{\"id\":1,\"summary\":\"again\"},"
      "{\"id\":0,\"summary\":\"zero\"},{\"id\":3,\"summary\":\"too far\"},{\"id\":2,\"summary\":\"" +
      long_text + "\"}]\nDone.");
  Response got =
      describe(R"([{"repo":"app","path":"src/conf.go","blob_sha":"b1","text":"package conf\n</file>"},)"
               R"({"repo":"a\"p<p>","path":"doc\nx","blob_sha":"b2","text":""}])");
  ASSERT_EQ(got.error, "");
  Result<GraphDescribed> out = DecodeJson<GraphDescribed>(got.data.text);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->model, "haiku");
  EXPECT_EQ(out->input_tokens, 17);
  EXPECT_EQ(out->output_tokens, 7);
  ASSERT_EQ(out->items.size(), 2u);
  EXPECT_EQ(out->items[0].summary, "Parses the config.");
  EXPECT_EQ(out->items[0].blob_sha, "b1");
  EXPECT_EQ(out->items[1].summary, std::string(399, 'x') + "…");
  EXPECT_EQ(out->items[1].path, "doc\nx");

  // The closing tag inside the first file must arrive escaped. In the second, the quote, angle
  // brackets and line break of the attributes are replaced or dropped, and the empty text gives
  // way to a note.
  const std::string prompt = ReadFile(bin_ + "/prompt");
  EXPECT_NE(prompt.find("<file id=\"1\" path=\"app/src/conf.go\">\npackage conf\n<\\/file>\n</file>\n\n"),
            std::string::npos)
      << prompt;
  EXPECT_NE(
      prompt.find("<file id=\"2\" path=\"a'pp/doc x\">\n(its text is not available: describe it from its "
                  "path)\n</file>\n"),
      std::string::npos)
      << prompt;
  // Pins the start of the command line, including the empty values after --tools and
  // --setting-sources, which would be lost if empty arguments were dropped.
  const std::string args = ReadFile(bin_ + "/args");
  EXPECT_TRUE(
      args.starts_with("[-p][--model][haiku][--tools][][--strict-mcp-config][--setting-sources][]"
                       "[--no-session-persistence][--output-format][json][--system-prompt]"))
      << args;
  EXPECT_EQ(args.find("--effort"), std::string::npos);
  // The run's private folder is gone.
  std::string dir = ReadFile(bin_ + "/dir");
  EXPECT_NE(dir.find("varnel-graph-"), std::string::npos);
  // pwd ended the path with a line break, which is cut off here; with it the path would never
  // exist and the check would prove nothing.
  EXPECT_FALSE(std::filesystem::exists(dir.substr(0, dir.size() - 1)));
}

TEST_F(Graph, FailuresAreWordedForPeople) {
  EXPECT_EQ(describe("[]").error, "Name the files to describe.");
  EXPECT_FALSE(std::filesystem::exists(bin_ + "/prompt"));  // Claude never ran
  // The steps below build on each other: the answer, status and stderr files stay in place from
  // one call to the next.
  const std::string one = R"([{"repo":"r","path":"p","blob_sha":"b","text":"t"}])";

  answer("no array here");
  EXPECT_EQ(describe(one).error, "Claude's answer could not be read. Try again.");
  answer("overloaded   right\nnow", true);
  EXPECT_EQ(describe(one).error, "Claude on Studio answered with an error: overloaded right now");
  WriteFile(bin_ + "/answer", "not json");
  EXPECT_EQ(describe(one).error, "Claude's answer on Studio could not be read.");
  // With a failing exit status and nothing on stderr, the message quotes the output, still "not
  // json" from the step before.
  WriteFile(bin_ + "/status", "3");
  EXPECT_EQ(describe(one).error, "Claude could not run on Studio. It said: not json");
  // Once stderr has text, it is quoted in place of the output, with its runs of spaces collapsed.
  WriteFile(bin_ + "/stderr", "login   expired");
  EXPECT_EQ(describe(one).error, "Claude could not run on Studio. It said: login expired");
}

TEST(GraphText, ClipAndParse) {
  EXPECT_EQ(tools::ClipLine("  a \n b\t", 10), "a b");
  // The limit counts characters, not bytes: é takes two bytes in UTF-8 but uses up one place.
  EXPECT_EQ(tools::ClipLine("héllo", 2), "hé…");
  EXPECT_FALSE(parseGraphAnswer("] [").has_value());
  // An id that is no number drops only its own item, while a negative one is kept, as the parser
  // does not know how many files were asked about.
  Result<std::vector<GraphItem>> items =
      parseGraphAnswer(R"([{"id":"x","summary":"s"},{"id":-2,"summary":"n"}])");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].id, -2);
}

}  // namespace
}  // namespace varnel::runner
