// The finishing helper's mode of the built varnel-core, run as the old
// app's copy of the core on a handoff over app bundles in a temporary
// folder, with real child processes as the new and the old app.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/internal/update/install.h"
#include "desktop/internal/update/rig_test.h"
#include "internal/base/env.h"
#include "internal/base/process.h"
#include "testing/support.h"

namespace varnel::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Sets up an application folder as it stands midway through an update, with the new bundle in
// place and the old one hidden beside it, and runs the old bundle's core on a written handoff.
// Layout prepares the folders and the handoff in its constructor, finish() runs the helper to its
// end and beside() lists the bundles that remain. The tests steer the outcome through the script
// given as the new app: one that writes the marker counts as started, one that exits first makes
// the old bundle return. The last test works without Layout and passes a handoff that does not
// parse.
constexpr char kBinary[] = VARNEL_CORE_BINARY;
// Writes its process id under a temporary name and renames it, so a test waiting for old-started
// never sees a half-written file. The "# old" line tells this script from the new app's when a
// test reads the program back.
constexpr char kOldApp[] =
    "#!/bin/sh\n# old\necho \"$$\" > \"$OUT/old.tmp\"\nmv \"$OUT/old.tmp\" \"$OUT/old-started\"\n";

struct Layout {
  explicit Layout(const std::string& new_app) : dir(testing::MakeTempDir("finish")) {
    const std::string apps = dir + "/Applications";
    // Both bundles are made as Varnel.app, so the old one needs a folder of its own before it is
    // renamed next to the new one. The emptied folder has to go, or beside() would list it.
    fs::create_directories(apps + "/aside");
    app = update::rig::MakeApp(apps, "Varnel.app", "a.b", new_app, false);
    update::rig::MakeApp(apps + "/aside", "Varnel.app", "a.b", kOldApp, false);
    old = apps + "/.Varnel-old-7.app";
    fs::rename(apps + "/aside/Varnel.app", old);
    fs::remove(apps + "/aside");
    // The helper is the old bundle's copy of the core.
    fs::remove(old + "/Contents/Resources/varnel-core");
    // copy_file without options fails when the target exists, hence the removal first.
    fs::copy_file(kBinary, old + "/Contents/Resources/varnel-core");
    fs::permissions(old + "/Contents/Resources/varnel-core", fs::perms::owner_all);
    fs::create_directories(dir + "/profile/updates");
    update::Handoff h{.app = app,
                      .old = old,
                      .program = "Varnel",
                      .helper = "Contents/Resources/varnel-core",
                      .args = {"--x"},
                      .marker = dir + "/profile/updates/started-0.2636.0",
                      .version = "0.2636.0+abc",
                      .log_path = dir + "/profile/varnel.log"};
    auto [path, st] = update::WriteHandoff(dir + "/profile/updates", h);
    EXPECT_TRUE(st);
    handoff = path;
  }
  // OUT tells the scripts where to leave their files. The marker variable starts as /stale, so the
  // first test can show that the new app gets the handoff's path and not the inherited value.
  RunOutput finish() {
    ScopedContext ctx(WithTimeout(Context::Background(), seconds(120)));
    EnvList env = EnvWith(Environ(), {"OUT=" + dir, "VARNEL_UPDATE_MARKER=/stale"});
    auto out = Run(ctx, {.argv = {old + "/Contents/Resources/varnel-core", "--varnel-finish-update", handoff},
                         .env = env});
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : RunOutput{};
  }
  std::vector<std::string> beside() const {
    std::vector<std::string> names;
    // The iterator also yields names that begin with a dot, so a leftover .Varnel-old-7.app would
    // show up.
    for (const auto& e : fs::directory_iterator(dir + "/Applications"))
      names.push_back(e.path().filename().string());
    return names;
  }
  std::string dir, app, old, handoff;
};

TEST(FinishUpdate, TheNewAppStartsAndTheOldBundleGoes) {
  Layout l(
      "#!/bin/sh\nprintf '%s' \"$VARNEL_UPDATE_MARKER\" > \"$OUT/marker-path\"\n"
      "printf 0.2636.0+abc > \"$VARNEL_UPDATE_MARKER\"\n");
  RunOutput out = l.finish();
  EXPECT_EQ(out.status.code, 0) << out.err;
  EXPECT_FALSE(fs::exists(l.handoff));
  EXPECT_THAT(l.beside(), ::testing::ElementsAre("Varnel.app"));
  EXPECT_EQ(testing::ReadFile(l.dir + "/marker-path"), l.dir + "/profile/updates/started-0.2636.0");
  EXPECT_FALSE(fs::exists(l.dir + "/profile/updates/started-0.2636.0"));
  const std::string log = testing::ReadFile(l.dir + "/profile/varnel.log");
  EXPECT_THAT(log, HasSubstr("msg=\"update: Varnel 0.2636.0+abc started; the old app is removed\" pid="));
  struct stat st;
  ASSERT_EQ(::stat((l.dir + "/profile/varnel.log").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FinishUpdate, ANewAppThatExitsBringsTheOldOneBack) {
  Layout l("#!/bin/sh\nexit 2\n");
  RunOutput out = l.finish();
  EXPECT_EQ(out.status.code, 1);
  EXPECT_THAT(l.beside(), ::testing::ElementsAre("Varnel.app"));
  // Either bundle would be called Varnel.app here, so the program's content has to tell which one
  // it is.
  EXPECT_THAT(testing::ReadFile(l.app + "/Contents/MacOS/Varnel"), HasSubstr("# old"));
  // The old app runs as a process of its own and may write its file only after the helper has
  // ended.
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(l.dir + "/old-started"); }));
  EXPECT_THAT(
      testing::ReadFile(l.dir + "/profile/varnel.log"),
      HasSubstr("update: the new app did not start (it exited: exit status 2); putting the old one back"));
}

TEST(FinishUpdate, AnUnreadableHandoffEndsWithStatusOne) {
  const std::string dir = testing::MakeTempDir("finish");
  testing::WriteFile(dir + "/handoff.json", "{broken");
  ScopedContext ctx(WithTimeout(Context::Background(), seconds(60)));
  auto out = varnel::Run(ctx, {.argv = {kBinary, "--varnel-finish-update", dir + "/handoff.json"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 1);
  EXPECT_THAT(out->err, ::testing::StartsWith("Varnel could not start: "));
  EXPECT_FALSE(fs::exists(dir + "/handoff.json"));
}

}  // namespace
}  // namespace varnel::desktop
