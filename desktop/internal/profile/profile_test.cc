/*
 * Checks the profile rules against made-up environments: From, Dev and UserConfigDir get a lookup
 * backed by a map, so the variables of the machine do not matter. Whole Profile values and exact
 * messages are compared, which makes a change of wording or of a derived field show up here. The
 * bundle test builds its own folder tree, and the last test looks at the running test program
 * itself.
 */
#include "desktop/internal/profile/profile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <vector>

#include "internal/base/format.h"

#include "testing/support.h"

namespace varnel::desktop::profile {
namespace {

// The lookup owns the map, so it stays usable after the argument is gone. A missing name gives "",
// as ProcessGetenv does.
Getenv envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(ProfileFrom, VariablesInTheirOrder) {
  using Vars = std::map<std::string, std::string>;
  const Profile released{"", "org.quillbarrow.varnel", "/cfg/Varnel", "Varnel", "Varnel"};
  struct Case {
    Vars vars;
    Profile want;
    // What Dev should say with an empty bundle identifier, so that only the name and the variables
    // decide.
    bool dev;
  };
  // The "beta" case shows an override replacing the folder while the service still follows the
  // name. The "Svc" case has no name and still counts as development.
  const Case cases[] = {
      {{}, released, false},
      {{{"VARNEL_DESKTOP_PROFILE", ""}}, released, false},  // empty is the same as none
      {{{"VARNEL_DESKTOP_PROFILE", "beta"}, {"VARNEL_DESKTOP_DIR", "/given"}},
       {"beta", "org.quillbarrow.varnel.beta", "/given", "Varnel-beta", "Varnel (beta)"},
       true},
      {{{"VARNEL_DESKTOP_KEYRING_SERVICE", "Svc"}},
       {"", "org.quillbarrow.varnel", "/cfg/Varnel", "Svc", "Varnel"},
       true},
  };
  for (const Case& c : cases) {
    auto p = From(envOf(c.vars), "/cfg");
    // Stops the test before *p is read from a failed result.
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(*p, c.want) << p->dir;
    EXPECT_EQ(Dev(*p, envOf(c.vars), ""), c.dev);
  }
}

TEST(ProfileFrom, NamePattern) {
  // The longest name allowed; one more letter, tried below, makes 33 and is refused.
  const std::string n32(32, 'a');
  for (const std::string& good : std::vector<std::string>{"a", "7-up", n32, "beta"}) {
    auto p = From(envOf({{"VARNEL_DESKTOP_PROFILE", good}}), "/cfg");
    ASSERT_TRUE(p) << good;
    EXPECT_EQ(*p, (Profile{good, "org.quillbarrow.varnel." + good, "/cfg/Varnel-" + good, "Varnel-" + good,
                           "Varnel (" + good + ")"}));
  }
  // Each entry breaks one rule: leading dash, upper case, underscore, dot, length, and a newline
  // at the end.
  for (const std::string& bad : std::vector<std::string>{"-a", "Beta", "a_b", "a.b", n32 + "a", "b\n"}) {
    // The later variables must not matter once the name is refused.
    auto p = From(envOf({{"VARNEL_DESKTOP_PROFILE", bad}, {"VARNEL_DESKTOP_DIR", "/x"}}), "/cfg");
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().message(),
              "VARNEL_DESKTOP_PROFILE must be lower-case letters, digits and dashes, not " + Quote(bad));
  }
  // The newline must appear in the message as a backslash and "n", so that the message stays on
  // one line.
  EXPECT_EQ(From(envOf({{"VARNEL_DESKTOP_PROFILE", "B\n"}}), "/c").error().message(),
            "VARNEL_DESKTOP_PROFILE must be lower-case letters, digits and dashes, not \"B\\n\"");
}

TEST(ProfileDev, Rule) {
  Profile released = *From(envOf({}), "/c");
  Profile named = *From(envOf({{"VARNEL_DESKTOP_PROFILE", "x"}}), "/c");
  EXPECT_TRUE(Dev(named, envOf({}), ""));
  EXPECT_TRUE(Dev(released, envOf({{"VARNEL_DESKTOP_DIR", "/d"}}), ""));
  // With no name and no variables the identifier alone decides: the released one is not
  // development, another one is.
  EXPECT_FALSE(Dev(released, envOf({}), "org.quillbarrow.varnel"));
  EXPECT_TRUE(Dev(released, envOf({}), "org.example.other"));
}

TEST(ProfileBundle, CheckBundle) {
  Profile released = *From(envOf({}), "/c");
  Profile named = *From(envOf({{"VARNEL_DESKTOP_PROFILE", "beta"}}), "/c");
  EXPECT_TRUE(CheckBundle(released, "org.quillbarrow.varnel"));
  EXPECT_TRUE(CheckBundle(released, ""));
  // A named profile is refused only under the released identifier; no identifier or its own is
  // accepted.
  EXPECT_TRUE(CheckBundle(named, ""));
  EXPECT_TRUE(CheckBundle(named, "org.quillbarrow.varnel.beta"));
  auto err = CheckBundle(named, "org.quillbarrow.varnel");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            "profile \"beta\" must not run as org.quillbarrow.varnel: make desktop, then "
            "desktop/build/darwin/dev.sh beta, and run bin/Varnel-beta.app");
}

TEST(ProfileBundle, ReadsInfoPlistBesideTheProgramFolder) {
  std::string app = testing::MakeTempDir("app") + "/Varnel.app/Contents";
  std::filesystem::create_directories(app + "/MacOS");
  std::string program = app + "/MacOS/varnel-core";
  // Must run before the file is written below, since it covers the missing file.
  EXPECT_EQ(BundleIDFor(program), "");  // no Info.plist
  // The name entry comes first, so taking the first string in the file would fail. The newline,
  // tab and space before the value check that any white space is skipped.
  testing::WriteFile(app + "/Info.plist",
                     "<dict>\n  <key>CFBundleName</key><string>Varnel</string>\n"
                     "  <key>CFBundleIdentifier</key>\n\t <string>org.quillbarrow.varnel.dev"
                     "</string>\n</dict>\n");
  EXPECT_EQ(BundleIDFor(program), "org.quillbarrow.varnel.dev");
  // Replaces the file with one whose value is not a string, which counts as no identifier.
  testing::WriteFile(app + "/Info.plist", "<key>CFBundleIdentifier</key><integer>1</integer>");
  EXPECT_EQ(BundleIDFor(program), "");
  EXPECT_EQ(BundleIDFor(""), "");
  // Here the pattern does match, and what it captures is empty.
  EXPECT_EQ(BundleIDIn("<key>CFBundleIdentifier</key><string></string>"), "");
}

TEST(ProfileConfigDir, FollowsThePlatform) {
#if defined(__APPLE__)
  EXPECT_EQ(*UserConfigDir(envOf({{"HOME", "/h"}})), "/h/Library/Application Support");
#else
  EXPECT_EQ(*UserConfigDir(envOf({{"HOME", "/h"}})), "/h/.config");
  EXPECT_EQ(*UserConfigDir(envOf({{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/x"}})), "/x");
  // No HOME is given, yet the refusal comes from the relative path, which is checked without
  // needing HOME.
  EXPECT_FALSE(UserConfigDir(envOf({{"XDG_CONFIG_HOME", "rel"}})));
#endif
  EXPECT_FALSE(UserConfigDir(envOf({})));
}

TEST(ProfileProgram, PathIsAbsolute) {
  // front() on an empty string is undefined, so this has to stop the test first.
  ASSERT_FALSE(ProgramPath().empty());
  EXPECT_EQ(ProgramPath().front(), '/');
}

}  // namespace
}  // namespace varnel::desktop::profile
