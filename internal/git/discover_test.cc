#include "internal/git/discover.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/git/discover_clones.h"
#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::git {
namespace {

namespace fs = std::filesystem;
using testing::MakeTempDir;
using testing::Sh;
using testing::WriteFile;

// A folder with a .git folder, an origin and a reflog line, without git.
void FakeRepo(const std::string& dir, const std::string& origin = "", const std::string& reflog = "") {
  fs::create_directories(dir + "/.git/logs");
  WriteFile(dir + "/.git/HEAD", "ref: refs/heads/main\n");
  std::string config = "[core]\n\tbare = false\n";
  if (!origin.empty()) config += "[remote \"origin\"]\n\turl = " + origin + "\n";
  WriteFile(dir + "/.git/config", config);
  if (!reflog.empty()) WriteFile(dir + "/.git/logs/HEAD", reflog);
}

// A clock that moves one millisecond each time it is read.
class SteppingClock : public FakeClock {
 public:
  MonoTime Now() const override {
    const_cast<SteppingClock*>(this)->Advance(milliseconds(1));
    return FakeClock::Now();
  }
};

TEST(Find, SearchesItsDepthsAndSkipsWhatItMust) {
  const std::string home = MakeTempDir("home");
  FakeRepo(home);  // the home folder itself is a repository: searched below, never listed
  FakeRepo(home + "/a/b/deep3", "", "0000 1111 T <t@x> 4000000000 +0000\tcommit: x\n");
  FakeRepo(home + "/a/b/c/deep4");
  FakeRepo(home + "/code/x/y/z/deep5", "https://u:p@github.com/o/deep5.git");
  FakeRepo(home + "/other/x/y/z/deep5");
  FakeRepo(home + "/work/node_modules/dep");
  FakeRepo(home + "/Library/lib");
  FakeRepo(home + "/.hidden/h");
  FakeRepo(home + "/go/pkg/mod");
  FakeRepo(home + "/Code/Case");  // the same path as code/case ignoring case
  FakeRepo(home + "/code/case");

  findrepos::FoundRepos f = findrepos::Find(Context::Background(), home);
  std::set<std::string> got;
  for (const auto& r : f.repos) got.insert(r.path);
  EXPECT_TRUE(got.contains(home + "/a/b/deep3"));
  EXPECT_TRUE(got.contains(home + "/code/x/y/z/deep5"));
  EXPECT_FALSE(got.contains(home + "/a/b/c/deep4"));
  EXPECT_FALSE(got.contains(home + "/other/x/y/z/deep5"));
  EXPECT_FALSE(got.contains(home + "/work/node_modules/dep"));
  EXPECT_FALSE(got.contains(home + "/Library/lib"));
  EXPECT_FALSE(got.contains(home + "/.hidden/h"));
  EXPECT_FALSE(got.contains(home + "/go/pkg/mod"));
  EXPECT_FALSE(got.contains(home));
  EXPECT_EQ(got.count(home + "/Code/Case") + got.count(home + "/code/case"), 1u);
  EXPECT_EQ(f.repos.front().path, home + "/a/b/deep3");
  for (const auto& r : f.repos) {
    if (r.path == home + "/code/x/y/z/deep5") {
      EXPECT_EQ(r.remote_url, "https://github.com/o/deep5.git");
    }
  }
  EXPECT_FALSE(f.timed_out);
  EXPECT_EQ(f.home, home);
}

TEST(Find, FindsTheRepositoriesOfClaudeCodesHistory) {
  const std::string home = MakeTempDir("home");
  const std::string outside = MakeTempDir("elsewhere");
  FakeRepo(outside + "/app");
  fs::create_directories(outside + "/app/src");
  // The newest transcript names the folder the session worked in.
  const std::string project = home + "/.claude/projects/-whatever";
  fs::create_directories(project);
  WriteFile(project + "/old.jsonl", "{\"cwd\":\"/nowhere\"}\n");
  WriteFile(project + "/new.jsonl", "not json\n{\"type\":\"x\"}\n{\"cwd\":\"" + outside + "/app/src\"}\n");
  fs::last_write_time(project + "/old.jsonl", fs::file_time_type::clock::now() - std::chrono::hours(1));
  // A project without transcripts: its name is decoded, and the linked
  // worktree it names is answered with its main repository.
  const std::string main = testing::MakeRepo("main-repo");
  const std::string wt = MakeTempDir("wt") + "/linked.tree";
  Sh(main, "git worktree add --quiet " + wt);
  fs::create_directories(home + "/.claude-work/projects/" + findrepos::claudeName(wt));
  // Inside node_modules the search never looks, but the history may.
  FakeRepo(home + "/node_modules/pkg");
  const std::string hist = home + "/.claude/projects/" + findrepos::claudeName(home + "/node_modules/pkg");
  fs::create_directories(hist);

  findrepos::FoundRepos f = findrepos::Find(Context::Background(), home);
  std::map<std::string, std::string> got;
  for (const auto& r : f.repos) got[r.path] = r.source;
  EXPECT_EQ(got[outside + "/app"], "history");
  EXPECT_EQ(got[fs::canonical(main).string()].empty() ? got[main] : got[fs::canonical(main).string()],
            "history");
  EXPECT_EQ(got[home + "/node_modules/pkg"], "history");
  EXPECT_FALSE(got.contains(wt));
}

TEST(Find, StopsAtItsBounds) {
  // A wide tree: more folders than the search may look at.
  const std::string home = MakeTempDir("wide");
  for (int i = 0; i < 300; ++i) {
    for (int j = 0; j < 340; ++j) fs::create_directories(fmt::format("{}/d{}/e{}", home, i, j));
  }
  FakeRepo(home + "/d0/e0/r");
  // On a clock that stands still only the folder bound can stop it.
  FakeClock still;
  findrepos::FoundRepos f = findrepos::Find(Context::Background(), home, {}, &still);
  EXPECT_TRUE(f.timed_out);
  EXPECT_LE(f.folders, 60001);
  EXPECT_GE(f.folders, 60000);

  // The time limit, on a clock that moves as it is read.
  SteppingClock clock;
  findrepos::FoundRepos timed =
      findrepos::Find(Context::Background(), home, {.limit = milliseconds(50)}, &clock);
  EXPECT_TRUE(timed.timed_out);
  EXPECT_LT(timed.folders, 100);

  // The most repositories answered.
  const std::string many = MakeTempDir("many");
  for (int i = 0; i < 5; ++i) FakeRepo(fmt::format("{}/r{}", many, i));
  findrepos::FoundRepos cut = findrepos::Find(Context::Background(), many, {.most = 3});
  EXPECT_EQ(cut.repos.size(), 3u);
  EXPECT_TRUE(cut.truncated);
}

TEST(Discover, CleanRemote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://user:pass@github.com/o/r.git#frag", "https://github.com/o/r.git"},
      {"ssh://git:pass@host.example:2222/o/r.git", "ssh://git@host.example:2222/o/r.git"},
      {"git@github.com:o/r.git", "git@github.com:o/r.git"},
      {"/srv/git/r.git", ""},
      {"file:///srv/git/r.git", ""},
      {"git@github.com:o/r with space", ""},
      {"  https://github.com/o/r  ", "https://github.com/o/r"},
  };
  for (const Case& c : cases) EXPECT_EQ(findrepos::cleanRemote(c.in), c.want) << c.in;
}

TEST(Discover, LastHeadMoveNeedsFourFields) {
  const std::string dir = MakeTempDir("reflog");
  WriteFile(dir + "/good", "a b T <t> 1700000000 +0000\tx\na b T <t> 1700000100 +0000\tcheckout: y\n\n");
  EXPECT_EQ(findrepos::lastHeadMove(dir + "/good"), WallTime(std::chrono::seconds(1700000100)));
  WriteFile(dir + "/short", "a 1700000000 +0000\tx\n");
  EXPECT_EQ(findrepos::lastHeadMove(dir + "/short"), WallTime{});
  // Without a reflog time, HEAD's own time stands in.
  FakeRepo(dir + "/repo", "", "a 17 +0000\tx\n");
  EXPECT_NE(findrepos::describeRepo(dir + "/repo", "scan").last_work_at, WallTime{});
}

TEST(Discover, AtAndListDirs) {
  const std::string home = MakeTempDir("home");
  FakeRepo(home + "/Projects/app");
  fs::create_directories(home + "/Projects/app/src");
  fs::create_directories(home + "/projector");
  fs::create_directories(home + "/Other");
  fs::create_directories(home + "/.Prohidden");
  for (int i = 0; i < 45; ++i) fs::create_directories(fmt::format("{}/many/d{:02}", home, i));

  Result<findrepos::FoundRepo> at = findrepos::At(home, "~/Projects/app/src");
  ASSERT_TRUE(at) << at.error().message();
  EXPECT_EQ(at->path, home + "/Projects/app");
  EXPECT_EQ(at->source, "");
  EXPECT_EQ(ErrText(findrepos::At(home, "rel/path")),
            "Give the folder as a full path, like " + home + "/code/app.");
  EXPECT_EQ(ErrText(findrepos::At(home, home + "/none")),
            "There is no folder " + home + "/none on this device.");
  EXPECT_EQ(ErrText(findrepos::At(home, "~")),
            home + " is not a git repository. Run git init in it first, or pick another folder.");

  findrepos::Dirs d = findrepos::ListDirs(home, "~/Pro");
  ASSERT_EQ(d.dirs.size(), 2u);
  EXPECT_EQ(d.dirs[0].path, home + "/Projects");
  EXPECT_EQ(d.dirs[1].path, home + "/projector");
  EXPECT_EQ(findrepos::ListDirs(home, "~/Projects/").dirs.at(0).repo, true);
  EXPECT_EQ(findrepos::ListDirs(home, "~/many/").dirs.size(), 40u);
  EXPECT_TRUE(findrepos::ListDirs(home, "/").dirs.empty());
  EXPECT_TRUE(findrepos::ListDirs(home, "relative").dirs.empty());
  EXPECT_EQ(findrepos::ListDirs(home, "").home, home);
}

TEST(Suggest, KeysAgreeAcrossForms) {
  const std::string want = "github.com/owner/repo";
  for (const char* u : {"https://me@GitHub.com:443/Owner/Repo.git/", "ssh://git@github.com:22/owner/repo",
                        "git@github.com:owner/repo.git", "git://github.com/owner/repo"}) {
    EXPECT_EQ(suggest::Key(u), want) << u;
  }
  for (const char* u : {"https://host/.git", "https://host", "/plain/path", "", "ssh://[::1]/"}) {
    EXPECT_EQ(suggest::Key(u), "") << u;
  }
  EXPECT_EQ(suggest::Key("ssh://git@[::1]:22/o/r.git"), "::1/o/r");
}

TEST(Suggest, FindsClonesUnderTheRoots) {
  const std::string root = MakeTempDir("roots");
  const std::string url = "https://github.com/o/r.git";
  FakeRepo(root + "/code/a/r", url);
  FakeRepo(root + "/code/skipme/r", url);
  FakeRepo(root + "/code/Library/r", url);
  FakeRepo(root + "/code/library/r", url);
  FakeRepo(root + "/code/.hidden/r", url);
  FakeRepo(root + "/code/x/b/c/d/r", url);  // too deep
  FakeRepo(root + "/code/other", "https://github.com/o/other.git");
  // Only a second remote names the repository.
  fs::create_directories(root + "/code/up/.git");
  WriteFile(root + "/code/up/.git/config",
            "[remote \"origin\"]\n\turl = git@elsewhere:x.git\n[remote \"upstream\"]\n\turl = "
            "git@github.com:o/r.git\n");
  std::vector<suggest::Repository> repos = {{"id-1", "r", {url}}};
  std::vector<suggest::Suggestion> s =
      suggest::Find({root + "/code", root + "/code/a"}, repos, {root + "/code/skipme"});
  std::vector<std::string> paths;
  for (const auto& x : s) paths.push_back(x.path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{root + "/code/a/r", root + "/code/library/r", root + "/code/up"}));
  EXPECT_EQ(s[0].repository, "r");
  EXPECT_EQ(s[0].repository_id, "id-1");
  // A root that is itself a clone is suggested, and nothing below it.
  FakeRepo(root + "/code/a/r/inner", url);
  EXPECT_EQ(suggest::Find({root + "/code/a/r"}, repos, {}).size(), 1u);
  EXPECT_TRUE(suggest::Find({root}, {}, {}).empty());
}

}  // namespace
}  // namespace varnel::git
