/*
 * Runs answerReview three times on a real repository and reads the answers back from the runner's
 * outbox, where they are expected in call order.
 */
#include "internal/runner/git_review.h"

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
  // One commit on a branch off main gives both the commit list and the branch diff exactly one
  // thing to show.
  Sh(repo, "git checkout -qb work && echo b > b && git add b && git commit -qm 'add b'");
  Options o;
  o.Log = Logger::Memory();
  std::unique_ptr<Runner> r = Runner::New(std::move(o));
  const Context ctx = Context::Background();
  answerReview(ctx, *r, "1", "t", repo, "commits", std::nullopt);
  answerReview(
      ctx, *r, "2", "t", repo, "review_diff", git::Review{.source = "branch"},
      [](const Context&, const std::string&) { return git::Remote{.has_origin = true, .ahead = 2}; });
  // A missing review is replaced by a default one, which names nothing to compare, so the answer
  // is the sentence checked last.
  answerReview(ctx, *r, "3", "t", repo, "review_diff", std::nullopt);
  std::vector<Frame> frames = r->outbox().frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].id, "1");
  const std::string commits = frames[0].data.text;
  EXPECT_NE(commits.find("\"against\":\"main\""), std::string::npos) << commits;
  EXPECT_NE(commits.find("add b"), std::string::npos) << commits;
  const std::string diff = frames[1].data.text;
  EXPECT_NE(diff.find("\"scope\":\"branch\""), std::string::npos) << diff;
  EXPECT_NE(diff.find("\"files\":[{\"path\":\"b\",\"status\":\"added\"}]"), std::string::npos) << diff;
  // This has_origin is the value the lambda above returned, showing that the remote's state is
  // merged into the diff.
  EXPECT_NE(diff.find("\"against\":\"main\",\"has_origin\":true"), std::string::npos) << diff;
  EXPECT_NE(frames[2].data.text.find("Pick what to compare: a turn, the branch or a commit."),
            std::string::npos);
}

}  // namespace
}  // namespace varnel::runner
