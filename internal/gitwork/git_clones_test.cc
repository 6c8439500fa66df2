/*
 * Runs the clone requests against a runner with a temporary home, mostly by calling the handlers
 * directly and once through the runner's own dispatch. Fixture builds the runner and records the
 * folder lists it reports, Req fills in the request fields, and Data checks the error before it
 * decodes the answer. Git repositories on disk and a fake hub stand behind the requests, so the
 * clones looked for are real folders.
 */
#include "internal/gitwork/git_clones.h"
#include "internal/gitwork/git_work_test.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/git/discover.h"
#include "internal/git/run.h"
#include "internal/runner/runner.h"
#include "testing/fakehub/fakehub.h"
#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::runner {
namespace {

namespace fs = std::filesystem;
using ::varnel::testing::MakeRepo;
using ::varnel::testing::MakeTempDir;
using ::varnel::testing::Sh;

// Uses EXPECT because gtest's ASSERT macros need a void function. A failed decode is reported with
// its raw text and yields a default T, so the caller goes on without reading a failed result.
template <typename T>
T Data(const Response& r) {
  EXPECT_EQ(r.error, "");
  Result<T> v = DecodeJson<T>(r.data.text);
  EXPECT_TRUE(v) << r.data.text;
  return v ? *v : T{};
}

Request Req(std::vector<link::Repository> repos, std::string work_dir, std::string clone_url,
            std::string into) {
  Request r;
  r.repositories = std::move(repos);
  r.work_dir = std::move(work_dir);
  r.clone_url = std::move(clone_url);
  r.into = std::move(into);
  return r;
}

int FolderFrames(Runner& r) {
  int n = 0;
  for (const Frame& f : r.outbox().frames()) n += f.type == "folders";
  return n;
}

// The runner's callback writes to `told` through `this`, so a Fixture must stay where it was
// built. `told` is declared before `r` and therefore outlives the runner on destruction.
struct Fixture {
  std::string home = MakeTempDir("home");
  std::vector<std::vector<std::string>> told;
  std::unique_ptr<Runner> r;
  explicit Fixture(std::vector<std::string> folders = {}, std::string hub = "") {
    Options o;
    o.HubURL = std::move(hub);
    o.Token = "machine-token";
    o.UserID = "u1";
    o.Log = Logger::Memory();
    o.Home = home;
    o.Folders = std::move(folders);
    o.OnFolders = [this](const std::vector<std::string>& f) { told.push_back(f); };
    r = Runner::New(std::move(o));
  }
};

TEST(CloneRequests, AllowTakesOnlyAClone) {
  Fixture fx;
  const std::string clone = MakeRepo("clone");
  // The origin is in ssh form while the repository is listed by its https URL: the two must match
  // as one repository, not as equal text.
  Sh(clone, "git remote add origin git@github.com:o/app.git");
  link::Repository app{"id1", "app", {"https://github.com/o/app"}};
  EXPECT_EQ(allowRequest(gitOf(*fx.r), Req({}, clone, "", "")).error, "Name one repository.");
  EXPECT_EQ(allowRequest(gitOf(*fx.r), Req({app}, fx.home, "", "")).error,
            "That folder is not a clone of app on this machine.");
  link::Place p = Data<link::Place>(allowRequest(gitOf(*fx.r), Req({app}, clone, "", "")));
  // Compared in canonical form, since the temporary folder itself may lie behind a symlink.
  EXPECT_EQ(p.path, fs::canonical(clone).string());
  ASSERT_EQ(fx.told.size(), 1u);
  EXPECT_EQ(fx.told[0], std::vector<std::string>{p.path});
  EXPECT_TRUE(fx.r->allowed(clone + "/README"));
  // Once listed as written, nothing changes and nothing is sent.
  (void)allowRequest(gitOf(*fx.r), Req({app}, clone, "", ""));
  EXPECT_EQ(fx.told.size(), 1u);
  EXPECT_EQ(FolderFrames(*fx.r), 1);
}

TEST(CloneRequests, AFolderAllowedOnlyByItsParentIsAppended) {
  const std::string parent = MakeTempDir("parent");
  Fixture fx({parent});
  // The inner folder is already covered by its parent, yet it must be added as an entry of its
  // own, after the parent.
  fx.r->allow(parent + "/inner");
  ASSERT_EQ(fx.told.size(), 1u);
  EXPECT_EQ(fx.told[0], (std::vector<std::string>{parent, parent + "/inner"}));
}

TEST(CloneRequests, ClonesFromTheHubAndFindsClones) {
  auto hub = testing::FakeHub::Start();
  const std::string bare = hub->Git().MakeBare("proj");
  // Gives the bare repository a main branch with the README that is looked for after the clone.
  Sh(MakeRepo("work"), "git push --quiet " + bare + " main");
  Fixture fx({}, hub->URL());
  const std::string url = hub->GitURL() + "proj.git";
  link::Repository proj{"p1", "proj", {url}};
  EXPECT_EQ(cloneRequest(gitOf(*fx.r), Context::Background(), Req({proj}, "", "", "")).error,
            "Name one repository and where to clone it from.");
  // `~` stands for the runner's home and the repository's name is added to the chosen folder:
  // "~/code" becomes <home>/code/proj.
  link::Place p =
      Data<link::Place>(cloneRequest(gitOf(*fx.r), Context::Background(), Req({proj}, "", url, "~/code")));
  EXPECT_EQ(p.path, fs::canonical(fx.home).string() + "/code/proj");
  EXPECT_TRUE(fs::exists(p.path + "/README"));
  EXPECT_TRUE(fx.r->allowed(p.path));
  EXPECT_EQ(cloneRequest(gitOf(*fx.r), Context::Background(), Req({proj}, "", url, "/elsewhere")).error,
            "Varnel clones only into your home folder or a folder it may use, not /elsewhere.");

  // A clone in a usual code folder is offered unless it is already allowed.
  const std::string other = fx.home + "/Projects/proj";
  // Cloned from the bare path for convenience, so origin is then set to the hub's URL, the only
  // one that `proj` lists.
  Sh(fx.home, "mkdir -p Projects && git clone --quiet " + bare +
                  " Projects/proj && git -C Projects/proj remote set-url origin " + url);
  link::Places places = Data<link::Places>(placesRequest(gitOf(*fx.r), Req({proj}, "", "", "")));
  ASSERT_EQ(places.found.size(), 1u);
  EXPECT_EQ(places.found[0].path, other);
  EXPECT_EQ(places.found[0].repository_id, "p1");
  EXPECT_EQ(places.clone_root, fx.home + "/Varnel");
  EXPECT_EQ(places.folders, std::vector<std::string>{p.path});

  git::findrepos::FoundRepos found =
      Data<git::findrepos::FoundRepos>(findReposRequest(gitOf(*fx.r), Context::Background()));
  // Counts both code/proj and Projects/proj: unlike `found` in places, this list does not leave
  // out the clone that is already allowed.
  EXPECT_EQ(found.repos.size(), 2u);
  git::useHubGit("", "");
}

}  // namespace
}  // namespace varnel::runner

namespace varnel::runner {
namespace {

TEST(CloneRequests, TheDispatchReachesTheHandlers) {
  Fixture fx;
  std::filesystem::create_directories(fx.home + "/code");
  fx.r->handle(Context::Background(),
               Frame{"request", "q1", "", "u1", RawJson{R"({"kind":"dirs","find_repo":{"path":"~/"}})"}});
  fx.r->handle(Context::Background(), Frame{"request", "q2", "", "u1", RawJson{R"({"kind":"allow"})"}});
  ASSERT_TRUE(testing::WaitUntil([&] {
    int n = 0;
    for (const Frame& f : fx.r->outbox().frames()) n += f.type == "response";
    return n == 2;
  }));
  // Keyed by request id, so the checks do not depend on which answer came first.
  std::map<std::string, std::string> answers;
  for (const Frame& f : fx.r->outbox().frames()) {
    if (f.type == "response") answers[f.id] = f.data.text;
  }
  EXPECT_NE(answers["q1"].find(fx.home + "/code"), std::string::npos) << answers["q1"];
  EXPECT_NE(answers["q2"].find("Name one repository."), std::string::npos) << answers["q2"];
}

}  // namespace
}  // namespace varnel::runner
