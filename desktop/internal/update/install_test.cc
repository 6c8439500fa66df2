/*
 * Runs the install steps on real files in temporary folders, from unpacking to the handoff file,
 * and checks the Windows path and argument building as plain values. Several tests are tables in
 * which each row gets a fresh folder and, where success is possible, an empty `error` means the
 * step must pass. Bundles come from rig::MakeApp, which itself unpacks with Unzip and signs with
 * the codesign stub, so a break in Unzip also shows in the tests of later steps. Many checks
 * compare error texts, so rewording a message in the code means changing it here.
 */
#include "desktop/internal/update/install.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/internal/update/rig_test.h"

namespace varnel::desktop::update {
namespace {

using rig::Entry;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// lstat looks at the link itself; stat would follow it and report the target's type.
bool isLink(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Paths are judged by where they end up. "a/../../x" goes into a, back out, and then one level
// above the destination. The link a/l with target "../../x" starts from a, so its second ".."
// leaves the destination too, while d/l with target "f" stays in d.
TEST(Unzip, KeepsEveryEntryInsideItsFolder) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string error;  // "" when it unpacks
  } cases[] = {
      {"climbs with ..",
       {{.name = "a/../../x", .data = "x"}},
       "the update holds a file outside its folder: a/../../x"},
      {"absolute link",
       {{.name = "l", .kind = Entry::kLink, .data = "/etc"}},
       "the update holds a link outside its folder: l"},
      {"link climbing out",
       {{.name = "a/l", .kind = Entry::kLink, .data = "../../x"}},
       "the update holds a link outside its folder: a/l"},
      // Each link on its own stays inside, but the second is made through
      // the first, and the file through both.
      {"link chain",
       {{.name = "a/", .kind = Entry::kDir},
        {.name = "a/l", .kind = Entry::kLink, .data = ".."},
        {.name = "a/l/m", .kind = Entry::kLink, .data = ".."},
        {.name = "a/l/m/x", .data = "escaped"}},
       "the update holds a file outside its folder: a/l/m"},
      {"file through a link",
       {{.name = "a/", .kind = Entry::kDir},
        {.name = "a/l", .kind = Entry::kLink, .data = "."},
        {.name = "a/l/x", .data = "x"}},
       "the update holds a file outside its folder: a/l/x"},
      {"file over a link",
       {{.name = "l", .kind = Entry::kLink, .data = "x"}, {.name = "l", .data = "y"}},
       "the update holds a file outside its folder: l"},
      {"sibling link",
       {{.name = "d/f", .data = "f"}, {.name = "d/l", .kind = Entry::kLink, .data = "f"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The destination is a subfolder, so an entry that climbs one level lands in `dir`, where the
    // listing at the end of the loop finds it.
    const std::string dir = testing::MakeTempDir("unzip");
    const std::string dest = dir + "/dest";
    fs::create_directories(dest);
    rig::WriteZip(dir + "/u.zip", c.entries);
    Status st = Unzip(dir + "/u.zip", dest);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      // The name in the message is that of the entry that stopped the unpacking. In the link chain
      // this is a/l/m, so the file behind it is not reached.
      EXPECT_EQ(st.error().message(), c.error);
    }
    // Nothing landed beside the destination.
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(dir)) beside.push_back(e.path().filename().string());
    EXPECT_THAT(beside, ::testing::UnorderedElementsAre("dest", "u.zip"));
  }
}

// Covers what Unzip alters or drops without failing: the __MACOSX entry is left out, a leading
// slash is dropped so "/abs/f" lands in d/abs/f, and modes are adjusted.
TEST(Unzip, ModesNamesAndSkippedEntries) {
  const std::string dir = testing::MakeTempDir("unzip");
  rig::WriteZip(dir + "/u.zip", {{.name = "__MACOSX/._x", .data = "junk"},
                                 {.name = "/abs/f", .data = "in"},
                                 {.name = "ro", .data = "r", .perm = 0444},
                                 {.name = "suid", .data = "s", .perm = 04755},
                                 {.name = "app/l", .kind = Entry::kLink, .data = "../ro"}});
  // Nothing has made the folder d yet, so this also shows that Unzip makes its destination.
  Status unzipped = Unzip(dir + "/u.zip", dir + "/d");
  ASSERT_TRUE(unzipped) << unzipped.error().message();
  EXPECT_FALSE(fs::exists(dir + "/d/__MACOSX"));
  EXPECT_EQ(testing::ReadFile(dir + "/d/abs/f"), "in");
  struct stat st;
  ASSERT_EQ(::stat((dir + "/d/ro").c_str(), &st), 0);
  // The mask 07777 includes the setuid bit, which 0777 would hide. The read-only 0444 comes out as
  // 0644, and 04755 as 0755.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((dir + "/d/suid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(isLink(dir + "/d/app/l"));
  // Read through the link: "../ro" from app leads to d/ro, whose content is "r".
  EXPECT_EQ(testing::ReadFile(dir + "/d/app/l"), "r");

  testing::WriteFile(dir + "/not.zip", "plain text");
  Status st2 = Unzip(dir + "/not.zip", dir + "/e");
  ASSERT_FALSE(st2);
  // Only the start of the message is fixed; the detail after the colon is left open.
  EXPECT_THAT(st2.error().message(), HasSubstr("the update is not a zip: "));
}

// Every row is a refusal. "no app" holds a loose file, which is ignored and leaves a count of
// zero; "no program" has a bundle folder but no Contents/MacOS; "hostile" fails already in Unzip,
// whose error Stage hands on unchanged.
TEST(Stage, OneAppWithAProgram) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string error;
  } cases[] = {
      {"two apps",
       {{.name = "A.app/Contents/MacOS/A", .data = "a"}, {.name = "B.app/Contents/MacOS/B", .data = "b"}},
       "the update does not hold one app"},
      {"no app", {{.name = "readme", .data = "r"}}, "the update does not hold one app"},
      {"no program", {{.name = "A.app/Contents/Info.plist", .data = "p"}}, "the update's app has no program"},
      {"hostile", {{.name = "../x", .data = "x"}}, "the update holds a file outside its folder: ../x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = testing::MakeTempDir("stage");
    const std::string bundle = rig::MakeApp(dir, "Varnel.app", "org.quillbarrow.varnel", "#!/bin/sh\n");
    // Written one level up, so that the listing of `dir` below shows only what Stage left there.
    rig::WriteZip(dir + "/../u.zip", c.entries);
    auto staged = Stage(dir + "/../u.zip", bundle);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().message(), c.error);
    // The staging folder went, and the running bundle is as it was.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    EXPECT_THAT(names, ::testing::ElementsAre("Varnel.app"));
    // The signature was made before Stage ran, so it still verifying shows that the bundle's
    // signed content did not change.
    EXPECT_TRUE(CheckSignature(bundle, rig::Tools()));
  }
}

// The unsigned row with a named profile guards the order in Prepare: Restamp signs the bundle
// itself, so a check made only afterwards would accept an app that came unsigned.
TEST(Prepare, ChecksTheAppAsItCameThenForTheProfile) {
  const std::string id = "org.quillbarrow.varnel";
  struct Case {
    const char* what;
    std::string profile;  // "" for the default one
    std::string new_id;
    // Whether MakeApp signs the bundle; false stands for a download that came without a signature.
    bool sign;
    std::string error;  // a part of it; "" when it passes
  } cases[] = {
      {"signed, same id", "", id, true, ""},
      {"unsigned", "", id, false, "the new app's signature is not valid: "},
      {"unsigned, named profile", "work", id, false, "the new app's signature is not valid: "},
      {"other id", "", "com.example.other", true,
       "the new app is \"com.example.other\", not this app (\"org.quillbarrow.varnel\")"},
      {"named profile restamped", "work", id, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = testing::MakeTempDir("prepare");
    const std::string app = rig::MakeApp(dir, "Varnel.app", c.new_id, "#!/bin/sh\n", c.sign);
    PrepareFor p{.name = c.profile, .running_id = id, .tools = rig::Tools()};
    if (!c.profile.empty()) {
      p.app_id = id + "." + c.profile;
      p.title = "Varnel (" + c.profile + ")";
      // A running app of a named profile bears the restamped identifier. The new bundle comes as
      // org.quillbarrow.varnel and matches org.quillbarrow.varnel.work only once Restamp has
      // changed it.
      p.running_id = p.app_id;
    }
    Status st = Prepare(app, p);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      if (!c.profile.empty()) {
        const std::string plist = testing::ReadFile(app + "/Contents/Info.plist");
        EXPECT_THAT(plist, HasSubstr("<string>" + p.app_id + "</string>"));
        EXPECT_THAT(plist, HasSubstr("<string>" + p.title + "</string>"));
        // Both plist edits would break the signature the app came with, so this passes only
        // because Restamp signed again after them.
        EXPECT_TRUE(CheckSignature(app, rig::Tools()));
      }
    } else {
      ASSERT_FALSE(st);
      // A partial match, since the tool's own output follows the signature message.
      EXPECT_THAT(st.error().message(), HasSubstr(c.error));
    }
  }
  // A bundle changed after it was signed fails too.
  const std::string dir = testing::MakeTempDir("prepare");
  const std::string app = rig::MakeApp(dir, "Varnel.app", id, "#!/bin/sh\n");
  // The signature is still in place but no longer fits the program, so the first check in Prepare
  // has to refuse the bundle.
  testing::WriteFile(app + "/Contents/MacOS/Varnel", "#!/bin/sh\necho changed\n");
  EXPECT_FALSE(Prepare(app, {.running_id = id, .tools = rig::Tools()}));
}

// With no bundle there, the first step fails, so the message starts with plutil and codesign is
// not run. The tool's output after the status still names the file it looked for.
TEST(Restamp, NamesTheToolThatFailed) {
  const std::string dir = testing::MakeTempDir("restamp");
  Status st = Restamp(dir + "/Missing.app", "a.b", "T", rig::Tools());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("plutil: exit status 1: "));
  EXPECT_THAT(st.error().message(), HasSubstr("Info.plist"));
}

TEST(Swap, MovesTheOldAsideAndBack) {
  const std::string dir = testing::MakeTempDir("swap");
  const std::string bundle = rig::MakeApp(dir, "Varnel.app", "a.b", "#!/bin/sh\necho old\n");
  // Named like a folder from Stage. MakeApp deletes the zip it works with, so the app is the
  // folder's only content and the rmdir in Swap can succeed.
  fs::create_directories(dir + "/.Varnel-update-x");
  const std::string staged =
      rig::MakeApp(dir + "/.Varnel-update-x", "Varnel.app", "a.b", "#!/bin/sh\necho new\n");
  auto old = Swap(staged, bundle);
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_THAT(fs::path(*old).filename().string(), ::testing::MatchesRegex(R"(\.Varnel-old-[0-9]+\.app)"));
  EXPECT_THAT(testing::ReadFile(bundle + "/Contents/MacOS/Varnel"), HasSubstr("new"));
  EXPECT_THAT(testing::ReadFile(*old + "/Contents/MacOS/Varnel"), HasSubstr("old"));
  EXPECT_FALSE(fs::exists(dir + "/.Varnel-update-x"));

  // The new one cannot move in: the old one is back.
  auto again = Swap(dir + "/missing.app", bundle);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), ::testing::StartsWith("the new app could not be moved into place: "));
  EXPECT_THAT(testing::ReadFile(bundle + "/Contents/MacOS/Varnel"), HasSubstr("new"));
}

TEST(Handoff, WrittenPrivatelyReadOnceWithoutTheEnvironment) {
  // The "updates" folder does not exist yet; WriteHandoff has to make it.
  const std::string dir = testing::MakeTempDir("handoff") + "/updates";
  // wait_pids and log_path stay empty on purpose: the expected text below has no keys for them.
  // `env` is set to show that it does not reach the file.
  Handoff h{.old_pid = 42,
            .app = "/A/Varnel.app",
            .old = "/A/.Varnel-old-1.app",
            .program = "Varnel",
            .helper = "Contents/Resources/varnel-core",
            .args = {"--x"},
            .marker = "/m",
            .version = "1.2.3",
            .env = {"SECRET=1"}};
  auto [path, st] = WriteHandoff(dir, h);
  ASSERT_TRUE(st);
  // Compared as exact text, so the order of the fields in VARNEL_RECORD counts as well.
  EXPECT_EQ(testing::ReadFile(path),
            R"({"old_pid":42,"app":"/A/Varnel.app","old":"/A/.Varnel-old-1.app","program":"Varnel",)"
            R"("helper":"Contents/Resources/varnel-core","args":["--x"],"marker":"/m","version":"1.2.3"})");
  struct stat s;
  ASSERT_EQ(::stat(path.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  EXPECT_EQ(h.HelperPath(), "/A/.Varnel-old-1.app/Contents/Resources/varnel-core");
  // Without a helper path the bundle's main program serves as the helper.
  h.helper.clear();
  EXPECT_EQ(h.HelperPath(), "/A/.Varnel-old-1.app/Contents/MacOS/Varnel");

  auto back = ReadHandoff(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->old_pid, 42);
  EXPECT_TRUE(back->env.empty());
  EXPECT_FALSE(fs::exists(path));

  // Text that does not decode is an error, yet the file must be gone all the same, or a later read
  // would meet it again.
  testing::WriteFile(path, "{not json");
  EXPECT_FALSE(ReadHandoff(path));
  EXPECT_FALSE(fs::exists(path));
}

// Letter case does not matter, as VARNEL.EXE and Resources show. A core under "bin" is refused,
// and so is a bare "Varnel.exe", which names no folder. On POSIX systems std::filesystem does not
// split at backslashes, so WindowsDir cannot count on it for these paths.
TEST(Windows, PathsAndScriptLine) {
  struct Case {
    const char* program;
    std::optional<std::string> dir;
  } cases[] = {
      {R"(C:\Users\a\AppData\Local\Programs\Varnel\Varnel.exe)",
       R"(C:\Users\a\AppData\Local\Programs\Varnel)"},
      {R"(C:\P\Varnel\VARNEL.EXE)", R"(C:\P\Varnel)"},
      {R"(C:\P\Varnel\Resources\varnel-core.exe)", R"(C:\P\Varnel)"},
      {R"(C:\P\Varnel\bin\varnel-core.exe)", std::nullopt},
      {"Varnel.exe", std::nullopt},
      {"/Applications/Varnel.app/Contents/MacOS/Varnel", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsDir(c.program), c.dir) << c.program;
  WindowsJob job{.Script = "s.ps1",
                 .Installer = "i.exe",
                 .SHA256 = "ab",
                 .InstallDir = "D",
                 .PIDs = {1, 22},
                 .Log = "l"};
  // The process ids travel as one argument, so {1, 22} becomes "1,22". -DeleteInstaller has no
  // field in the job and is expected whatever the job holds.
  EXPECT_THAT(job.Args(), ::testing::ElementsAre("-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                                 "Bypass", "-WindowStyle", "Hidden", "-File", "s.ps1",
                                                 "-Installer", "i.exe", "-Sha256", "ab", "-InstallDir", "D",
                                                 "-WaitPids", "1,22", "-Log", "l", "-DeleteInstaller"));
  EXPECT_THAT(std::string(kWindowsScript), HasSubstr("param("));
}

}  // namespace
}  // namespace varnel::desktop::update
