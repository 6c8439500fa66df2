/*
 * Exercises app detection, path resolution and command building. The first two tests make real
 * folders, files and links in temporary directories, because Detect and Resolve ask the file
 * system. The third passes hand-made App and Resolved values, since Command works from its
 * arguments alone and needs none of its paths to exist.
 */
#include "desktop/internal/openwith/openwith.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/support.h"

namespace varnel::desktop::openwith {
namespace {

namespace fs = std::filesystem;

TEST(OpenWith, DetectsTheKnownAppsInOrderThenTheTwoAlwaysThere) {
  const std::string a = testing::MakeTempDir("apps");
  const std::string b = testing::MakeTempDir("apps");
  for (const std::string& p :
       {a + "/Zed Preview.app", b + "/Zed.app", a + "/Terminal.app", b + "/Cursor.app"})
    fs::create_directories(p);
  // stat finds it, but it is no folder, so "xcode" must be missing from the ids.
  testing::WriteFile(a + "/Xcode.app", "not a bundle");  // a file, not a folder
  std::vector<App> apps = Detect({a, b});
  std::vector<std::string> ids;
  for (const App& app : apps) ids.push_back(app.id);
  // The order is that of the table of known apps, not that of creation or of the folders searched.
  EXPECT_EQ(ids, (std::vector<std::string>{"cursor", "zed", "terminal", "default", "finder"}));
  EXPECT_EQ(apps[1].Path, b + "/Zed.app");  // "Zed.app" is looked for before "Zed Preview.app"
  EXPECT_EQ(EncodeJson(apps[3]), R"({"id":"default","name":"Default app","files":true,"folders":false})");
  EXPECT_EQ(Dirs("/Users/ada").back(), "/Users/ada/Applications");
  EXPECT_EQ(Dirs("").size(), 4u);
}

TEST(OpenWith, OnlyPathsThatReallyLieInAWorkFolderResolve) {
  const std::string work = testing::MakeTempDir("work");
  const std::string outside = testing::MakeTempDir("outside");
  testing::WriteFile(work + "/a.txt", "a");
  testing::WriteFile(outside + "/secret.txt", "s");
  // Inside work by name, outside it once resolved; the answer must go by the second.
  fs::create_symlink(outside + "/secret.txt", work + "/link.txt");
  // The empty root and the missing one come first, so a lookup that stopped at either would not
  // reach work.
  const std::vector<std::string> roots = {"", outside + "/gone", work};
  struct Case {
    std::string path, error;
  };
  for (const Case& c : std::vector<Case>{
           {"a.txt", "Varnel only opens files in the folders it works in."},
           {outside + "/secret.txt", "Varnel only opens files in the folders it works in."},
           {work + "/link.txt", "Varnel only opens files in the folders it works in."},
           {work + "/none.txt", "That file is not there any more."},
       }) {
    EXPECT_EQ(ErrText(Resolve(c.path, roots)), c.error) << c.path;
  }
  auto r = Resolve(work + "/./a.txt", roots);
  ASSERT_TRUE(r);
  // The temporary directory may itself lie behind a link, so the expected path is resolved too.
  EXPECT_EQ(r->path, fs::canonical(work).string() + "/a.txt");
  EXPECT_FALSE(r->folder);
  auto root = Resolve(work, roots);
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->folder);
  EXPECT_TRUE(Inside("/a/b", "/a"));
  EXPECT_TRUE(Inside("/a", "/a"));
  // A shared beginning is not enough; the relative path here is "../ab".
  EXPECT_FALSE(Inside("/ab", "/a"));
  EXPECT_FALSE(Inside("/", "/a"));
}

TEST(OpenWith, TheCommandOpensNoProgramAndRespectsWhatEachAppOpens) {
  const std::vector<App> apps = {
      {"textedit", "TextEdit", true, false, "/Applications/TextEdit.app"},
      {"terminal", "Terminal", false, true, "/System/Applications/Utilities/Terminal.app"},
      {"default", "Default app", true, false, ""},
      {"finder", "Reveal in Finder", true, true, ""}};
  // Resolved is filled in the order path, folder, program, so {"/w", true} is a folder and
  // {"/w/tool.sh", false, true} a file with an execute bit. A row with an empty error expects args
  // instead.
  struct Case {
    std::string app;
    Resolved r;
    std::string error;
    std::vector<std::string> args;
  };
  // Run.COMMAND has no execute bit set, so its extension alone must stop it, whatever the case;
  // tool.sh is the reverse. TextEdit may still open tool.sh, and Finder may reveal Run.command.
  const std::vector<Case> cases = {
      {"zed", {"/w/a.txt"}, "That app is not installed on this Mac.", {}},
      {"textedit", {"/w", true}, "TextEdit does not open folders.", {}},
      {"terminal", {"/w/a.txt"}, "Terminal does not open files.", {}},
      {"default", {"/w", true}, "Default app does not open folders.", {}},
      {"default", {"/w/Run.COMMAND"}, "Varnel does not run programs. Reveal it in Finder instead.", {}},
      {"default",
       {"/w/tool.sh", false, true},
       "This file is a program, and Varnel does not run programs. Open it in an editor or reveal it in Finder.",
       {}},
      {"default", {"/w/a.txt"}, "", {"open", "/w/a.txt"}},
      {"finder", {"/w/Run.command", false, true}, "", {"open", "-R", "/w/Run.command"}},
      {"textedit",
       {"/w/tool.sh", false, true},
       "",
       {"open", "-a", "/Applications/TextEdit.app", "/w/tool.sh"}},
  };
  for (const Case& c : cases) {
    auto cmd = Command(apps, c.app, c.r);
    if (!c.error.empty()) {
      EXPECT_EQ(ErrText(cmd), c.error) << c.app << " " << c.r.path;
    } else {
      ASSERT_TRUE(cmd) << c.app;
      EXPECT_EQ(*cmd, c.args);
    }
  }
}

}  // namespace
}  // namespace varnel::desktop::openwith
