/*
 * Checks the answers to `commits` and `review_diff` on real git repositories, first by calling
 * answerReview directly and then by handing request frames to a whole runner. Both tests read the
 * answers as JSON text from the runner's outbox and search it or compare it. The second one also
 * covers what stands in front of the review: the decoding of the request and the check that its
 * folder is allowed.
 */
#include "internal/gitwork/git_review.h"
#include "internal/gitwork/git_work_test.h"

#include <gtest/gtest.h>

#include "internal/runner/runner.h"
#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::runner {
namespace {

using ::varnel::testing::MakeRepo;
using ::varnel::testing::Sh;

TEST(AnswerReview, AnswersEachKindOnceWithItsRecordOrSentence) {
  const std::string repo = MakeRepo();
  // The branch work holds one commit that main lacks, so the commit list has `add b` to show and
  // the branch diff has the file b.
  Sh(repo, "git checkout -qb work && echo b > b && git add b && git commit -qm 'add b'");
  Options o;
  o.Log = Logger::Memory();
  std::unique_ptr<Runner> r = Runner::New(std::move(o));
  const Context ctx = Context::Background();
  answerReview(ctx, gitOf(*r), "1", "t", repo, "commits", std::nullopt);
  // The remote facts come from the function passed here, not from the repository, so has_origin
  // can be true in the answer without a real remote.
  answerReview(
      ctx, gitOf(*r), "2", "t", repo, "review_diff", git::Review{.source = "branch"},
      [](const Context&, const std::string&) { return git::Remote{.has_origin = true, .ahead = 2}; });
  answerReview(ctx, gitOf(*r), "3", "t", repo, "review_diff", std::nullopt);
  std::vector<Frame> frames = r->outbox().frames();
  // The outbox is read right after the three calls without waiting, so each answer must be there
  // when answerReview returns, and the frames lie in call order.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].id, "1");
  const std::string commits = frames[0].data.text;
  EXPECT_NE(commits.find("\"against\":\"main\""), std::string::npos) << commits;
  EXPECT_NE(commits.find("add b"), std::string::npos) << commits;
  const std::string diff = frames[1].data.text;
  EXPECT_NE(diff.find("\"scope\":\"branch\""), std::string::npos) << diff;
  EXPECT_NE(diff.find("\"files\":[{\"path\":\"b\",\"status\":\"added\"}]"), std::string::npos) << diff;
  EXPECT_NE(diff.find("\"against\":\"main\",\"has_origin\":true"), std::string::npos) << diff;
  EXPECT_NE(frames[2].data.text.find("Pick what to compare: a turn, the branch or a commit."),
            std::string::npos);
}

// The hub's review_diff and commits reach the review through the dispatch,
// in the session's folder and under the folder checks.
TEST(AnswerReview, ReviewDiffAndCommitsAreAnsweredThroughTheDispatch) {
  const std::string repo = MakeRepo();
  // The file c is written after the commit and never added, so it stays untracked.
  Sh(repo, "git checkout -qb work && echo b > b && git add b && git commit -qm 'add b' && echo c > c");
  const std::string outside = MakeRepo("outside");
  Options o;
  o.UserID = "u1";
  o.Log = Logger::Memory();
  o.Folders = {repo};
  std::unique_ptr<Runner> r = Runner::New(std::move(o));
  // Hands the runner a request and polls the outbox for the response with the same id. Give each
  // call its own id, since a reused one could pick up an earlier answer.
  auto ask = [&](const std::string& id, const std::string& data) {
    r->handle(Context::Background(), Frame{"request", id, "t1", "u1", RawJson{data}});
    std::string answer;
    EXPECT_TRUE(::varnel::testing::WaitUntil([&] {
      for (const Frame& f : r->outbox().frames()) {
        if (f.type == "response" && f.id == id) answer = f.data.text;
      }
      return !answer.empty();
    })) << data;
    return answer;
  };
  const std::string commits = ask("c", R"({"kind":"commits","work_dir":")" + repo + R"("})");
  EXPECT_NE(commits.find(R"("against":"main","commits":[{"sha":")"), std::string::npos) << commits;
  EXPECT_NE(commits.find(R"("summary":"add b","author":"Tester")"), std::string::npos) << commits;
  EXPECT_EQ(commits.find("first"), std::string::npos) << commits;

  // The branch span counts the untracked file of the working copy too, and
  // the remote facts are written inline.
  const std::string diff = ask("d", R"({"kind":"review_diff","work_dir":")" + repo +
                                        R"(","review":{"source":"branch","names_only":true}})");
  EXPECT_NE(diff.find(R"("scope":"branch","branch":"work","files":[{"path":"b","status":"added"},)"
                      R"({"path":"c","status":"added"}],"diff":"")"),
            std::string::npos)
      << diff;
  EXPECT_NE(diff.find(R"("against":"main","has_origin":false)"), std::string::npos) << diff;

  EXPECT_EQ(ask("n", R"({"kind":"review_diff","work_dir":")" + repo + R"("})"),
            R"({"error":"Pick what to compare: a turn, the branch or a commit."})");
  // The folder outside is a good repository but not in o.Folders, so this refusal comes from the
  // folder check and not from git.
  EXPECT_EQ(ask("x", R"({"kind":"commits","work_dir":")" + outside + R"("})"),
            R"({"error":"This thread's folder is not one Varnel may use on this machine any more."})");
  // Here review is a string where a record is expected, so the request fails while it is being
  // decoded.
  EXPECT_EQ(ask("u", R"({"kind":"review_diff","work_dir":")" + repo + R"(","review":"branch"})"),
            R"({"error":"The request could not be read."})");
}

}  // namespace
}  // namespace varnel::runner
