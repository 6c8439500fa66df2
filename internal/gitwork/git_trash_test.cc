/*
 * Puts real git worktrees and hand-made records into a state store, then runs the trash functions
 * on them and checks both the answers and what is left on disk. The fixture makes a clone, sets
 * its worktrees aside and records them as trash items. The tests list, look into and empty those
 * items directly, and also send requests to the handlers of a composed runner that shares the same
 * store.
 */
#include "internal/gitwork/git_trash.h"
#include "internal/gitwork/git_work_test.h"

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/git/locks.h"
#include "internal/git/run.h"
#include "internal/runner/runner.h"
#include "internal/runner/state_file.h"
#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::runner {
namespace {

namespace fs = std::filesystem;
using ::varnel::testing::bg;
using ::varnel::testing::MakeRepo;
using ::varnel::testing::MakeTempDir;
using ::varnel::testing::Sh;
using ::varnel::testing::WriteFile;

class TrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved because git records resolved worktree paths, and a temporary folder reached through
    // a symlink would not match them.
    root_ = *git::realPath(MakeTempDir("trash"));
    clone_ = *git::realPath(MakeRepo("app"));
    state_ = StateStore::Load(root_ + "/state.json");
  }
  // A worktree of the clone made at `from` and put aside at `to`, moved or
  // only copied (its former place still there).
  TrashPart aside(const std::string& name, bool move) {
    const std::string from = root_ + "/sessions/s1/" + name;
    const std::string to = root_ + "/aside/s1/" + name;
    Sh(clone_, "git worktree add --quiet --detach '" + from + "'");
    // Just the parent is made: if `to` itself existed, mv and cp would put the worktree inside it.
    fs::create_directories(fs::path(to).parent_path());
    Sh(root_, std::string(move ? "mv" : "cp -a") + " '" + from + "' '" + to + "'");
    // The flag is set for a copy too, so with `move` false the record says moved while `from`
    // still stands.
    return TrashPart{.from = from, .to = to, .clone = clone_, .moved = true};
  }
  // `bytes` is recorded as given and not measured, so it need not match what the parts hold on
  // disk.
  void put(const std::string& id, std::vector<TrashPart> parts, std::int64_t bytes, int minute) {
    state_->putTrash(id, TrashItem{.thread = "T-" + id,
                                   .at = WallTime(std::chrono::minutes(minute)),
                                   .parts = std::move(parts),
                                   .bytes = bytes});
  }

  std::string root_, clone_;
  std::shared_ptr<StateStore> state_;
  git::CopyLocks locks_;
};

TEST_F(TrashTest, ListsLooksIntoAndEmptiesAMovedWorktree) {
  EXPECT_EQ(EncodeJson(trashList(*state_)), R"({"items":[],"bytes":0})");
  TrashPart web = aside("web", true);
  WriteFile(web.to + "/big.bin", std::string(200000, 'b'));
  Sh(web.to, "git init --quiet nested && git init --quiet --bare store.git");
  put("i2", {web}, 700, 2);
  // Put aside by hand and since deleted: not listed, but emptied by "all".
  put("i1", {TrashPart{.from = root_ + "/x", .to = root_ + "/gone"}}, 50, 1);
  // Not moved: both places exist and no flag says the move completed.
  fs::create_directories(root_ + "/both/a");
  fs::create_directories(root_ + "/both/b");
  put("i3", {TrashPart{.from = root_ + "/both/a", .to = root_ + "/both/b"}}, 9, 3);

  Trash listed = trashList(*state_);
  ASSERT_EQ(listed.items.size(), 1u);
  EXPECT_EQ(listed.items[0].id, "i2");
  EXPECT_EQ(listed.items[0].thread_id, "T-i2");
  EXPECT_EQ(listed.items[0].paths, std::vector<std::string>{web.from});
  EXPECT_EQ(listed.bytes, 700);
  // The store's sum counts the two unlisted items as well: 700 + 50 + 9 = 759.
  EXPECT_EQ(state_->trashBytes(), 759);

  Result<TrashLook> look = trashLook(bg(), *state_, "i2", RealClock());
  ASSERT_TRUE(look);
  EXPECT_FALSE(look->partial);
  ASSERT_FALSE(look->entries.empty());
  EXPECT_EQ(look->entries[0].name, "web/big.bin");
  EXPECT_EQ(look->entries[0].bytes, 200000);
  // Compared as sets, so the order in which the repositories are found does not matter.
  EXPECT_EQ(std::set<std::string>(look->repos.begin(), look->repos.end()),
            (std::set<std::string>{"web/nested (repository)", "web/store.git (bare repository)"}));
  // Looking measures the files themselves, hence far more than the 700 recorded for the item.
  EXPECT_GT(look->bytes, 200000);
  // The worktree and its two repositories hold more than three entries, so this limit cuts the
  // look short.
  Result<TrashLook> cut = trashLook(bg(), *state_, "i2", RealClock(), LookLimits{.entries = 3});
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->partial);
  EXPECT_EQ(trashLook(bg(), *state_, "nope", RealClock()).error().message(),
            "That is not in the trash any more.");

  // Git keeps this folder in the clone under the worktree's base name, and moving the worktree
  // with mv leaves it there.
  const std::string admin = clone_ + "/.git/worktrees/web";
  ASSERT_TRUE(fs::exists(admin));
  TrashEmptied done = trashEmpty(bg(), *state_, locks_, TrashAsk{.ids = {"unknown", "i2", "i1"}});
  // An unknown id is passed over without a problem, and the others come back in the order asked,
  // not by their times.
  EXPECT_EQ(done.emptied, (std::vector<std::string>{"i2", "i1"}));
  // 700 + 50: an item whose folder was already gone still counts with its recorded bytes.
  EXPECT_EQ(done.bytes, 750);
  EXPECT_TRUE(done.problems.empty());
  EXPECT_FALSE(fs::exists(web.to));
  EXPECT_FALSE(fs::exists(fs::path(web.to).parent_path()));  // emptied, so removed
  EXPECT_FALSE(fs::exists(admin));
  // i3 was not among the ids, so its folder and its record both remain.
  EXPECT_TRUE(fs::exists(root_ + "/both/b"));
  EXPECT_EQ(state_->trashIDs(), std::vector<std::string>{"i3"});
}

TEST_F(TrashTest, AnAdministrationFolderStillUsedAtTheFormerPlaceStays) {
  TrashPart api = aside("api", false);
  put("i", {api}, 1, 1);
  const std::string admin = clone_ + "/.git/worktrees/api";
  // The copy's .git file names the same administration folder as the original's, so it may not be
  // claimed for removal while `from` exists.
  EXPECT_TRUE(worktreeAdmins(bg(), clone_, api.to, api.from).empty());
  TrashEmptied done = trashEmpty(bg(), *state_, locks_, TrashAsk{.all = true});
  EXPECT_EQ(done.emptied, std::vector<std::string>{"i"});
  EXPECT_FALSE(fs::exists(api.to));
  // Without this folder, git would no longer work in the worktree at `from`.
  EXPECT_TRUE(fs::exists(admin));
  EXPECT_TRUE(fs::exists(api.from + "/README"));
}

TEST_F(TrashTest, RequestsSayWhatIsMissing) {
  Options o;
  o.Log = Logger::Memory();
  // The runner shares the fixture's store, which is empty here, so the id "a" is unknown to it.
  o.StateStore = state_;
  o.Now = &RealClock();
  auto r = Runner::New(std::move(o));
  Handlers h = TrashHandlers(gitOf(*r));
  struct Case {
    std::string kind, sub, error;
  } cases[] = {
      {"trash_look", "", "Say which item of the trash to look at."},
      {"trash_look", R"({"ids":["a","b"]})", "Say which item of the trash to look at."},
      {"trash_empty", "{}", "Say which items of the trash to empty."},
      {"trash_look", R"({"ids":["a"]})", "That is not in the trash any more."},
  };
  for (const Case& c : cases) {
    Frame f;
    link::Request req;
    req.kind = c.kind;
    req.trash = RawJson{c.sub};
    EXPECT_EQ(h[c.kind](bg(), Ask{f, req, ""}).error, c.error) << c.kind << " " << c.sub;
  }
  Frame f;
  link::Request req;
  req.kind = "trash_empty";
  req.trash = RawJson{R"({"ids":["a"]})"};
  // Emptying an unknown id succeeds with nothing emptied, whereas looking at the same id is an
  // error.
  EXPECT_EQ(h["trash_empty"](bg(), Ask{f, req, ""}).data.text, R"({"emptied":[],"bytes":0})");
}

}  // namespace
}  // namespace varnel::runner
