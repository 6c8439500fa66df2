/*
 * Checks the find requests by calling answerFind and findRequest directly, without sending frames
 * through the dispatch. The first test runs searches and listings on a small repository and
 * compares refusal words and exact JSON. The second builds a runner around a temporary home folder
 * and watches its OnFolders callback to see when looking up a repository also allows it.
 */
#include "internal/gitwork/git_projects_find.h"
#include "internal/gitwork/git_work_test.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/git/discover.h"
#include "internal/runner/runner.h"
#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::runner {
namespace {

namespace fs = std::filesystem;
using ::varnel::testing::MakeRepo;
using ::varnel::testing::MakeTempDir;

TEST(FindRequests, SearchRefusalsAndAnswers) {
  const std::string repo = MakeRepo("files");
  auto ask = [](std::string q, bool regex = false) {
    return FindData{.search = git::SearchAsk{.query = std::move(q), .regex = regex}, .find_repo = {}};
  };
  // A missing search record and a query of nothing but spaces end in the same refusal.
  EXPECT_EQ(answerFind(Context::Background(), "search", repo, FindData{}).error, "Write what to search for.");
  EXPECT_EQ(answerFind(Context::Background(), "search", repo, ask("  ")).error, "Write what to search for.");
  // The pair of calls pins the limit from both sides: 501 characters are refused, and 500 are
  // searched and simply match nothing.
  EXPECT_EQ(answerFind(Context::Background(), "search", repo, ask(std::string(501, 'x'))).error,
            "That is too long to search for.");
  EXPECT_EQ(answerFind(Context::Background(), "search", repo, ask(std::string(500, 'x'))).error, "");
  // The open bracket is a bad pattern only because regex is true here.
  EXPECT_EQ(answerFind(Context::Background(), "search", repo, ask("a(", true)).error,
            "That is not a valid regular expression.");
  Response hit = answerFind(Context::Background(), "search", repo, ask("hello"));
  EXPECT_EQ(hit.data.text,
            R"({"matches":[{"path":"README","line":1,"column":1,"text":"hello"}],"truncated":false})");
  Response files = answerFind(Context::Background(), "file_list", repo, FindData{});
  EXPECT_EQ(files.data.text, R"({"files":["README"],"truncated":false})");
  EXPECT_EQ(answerFind(Context::Background(), "file_list", repo + "/none", FindData{}).error,
            "The files could not be listed.");
}

TEST(FindRequests, RepositoryInfoMayAllowIt) {
  const std::string home = MakeTempDir("home");
  const std::string repo = home + "/code/app";
  fs::create_directories(repo);
  ::varnel::testing::Sh(repo, "git init --quiet");
  std::vector<std::vector<std::string>> told;
  Options o;
  o.Log = Logger::Memory();
  o.Home = home;
  o.OnFolders = [&](const std::vector<std::string>& f) { told.push_back(f); };
  auto r = Runner::New(std::move(o));
  Response plain = findRequest(gitOf(*r), Context::Background(), "repo_info",
                               FindData{.search = {}, .find_repo = RepoAsk{"~/code/app", false}});
  EXPECT_EQ(DecodeJson<git::findrepos::FoundRepo>(plain.data.text)->path, repo);
  // A lookup with allow false must leave the allowed folders alone, so the callback has not run
  // yet.
  EXPECT_TRUE(told.empty());
  Response allowed = findRequest(gitOf(*r), Context::Background(), "repo_info",
                                 FindData{.search = {}, .find_repo = RepoAsk{"~/code/app", true}});
  // An allowed repository is answered by its canonical path, which can differ from the plain one
  // when the temporary folder is reached through a link.
  EXPECT_EQ(DecodeJson<git::findrepos::FoundRepo>(allowed.data.text)->path, fs::canonical(repo).string());
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(r->allowed(repo));
  // Without a find_repo record the ask falls back to an empty path, which is refused with an
  // example built from the home folder.
  EXPECT_EQ(findRequest(gitOf(*r), Context::Background(), "repo_info", FindData{}).error,
            "Give the folder as a full path, like " + home + "/code/app.");
  Response dirs = findRequest(gitOf(*r), Context::Background(), "dirs",
                              FindData{.search = {}, .find_repo = RepoAsk{"~/", false}});
  EXPECT_EQ(dirs.data.text, R"({"dirs":[{"path":")" + home + R"(/code"}],"home":")" + home + R"("})");
}

}  // namespace
}  // namespace varnel::runner
