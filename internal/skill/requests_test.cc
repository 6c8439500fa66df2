/*
 * Runs SkillsRequest against real temporary folders and checks DeviceSkillsDir as a plain
 * function. The successful installs use SKILL.md text, so they need no git process or network. The
 * steps within a folder build on each other: the counts expected later depend on the skills that
 * earlier steps left on disk.
 */
#include "internal/skill/requests.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/support.h"

namespace varnel::skill {
namespace {

TEST(SkillsRequest, ListInstallRemoveOnBothKindsOfFolder) {
  const std::string device = testing::MakeTempDir("device") + "/skills";
  const std::string work = testing::MakeTempDir("claude-work") + "/skills";
  // Knows the device's folder and one account, .claude-work; another account name gets "", which
  // SkillsRequest must report as an unknown account.
  SkillsPlaces places{.machine = "Studio", .dir = [&](const std::string& account) -> std::string {
                        if (account.empty()) return device;
                        return account == ".claude-work" ? work : "";
                      }};
  // Both folders go through the same steps and each must start empty, so a request that reached
  // the wrong folder would upset the counts.
  for (const std::string& account : {std::string(), std::string(".claude-work")}) {
    SCOPED_TRACE(account);
    const std::string dir = account.empty() ? device : work;
    // Nothing has made the skills folder itself yet, so this also covers List taking a missing
    // folder as an empty one.
    SkillsAnswer empty =
        SkillsRequest(Context::Background(), {.kind = "skills_list", .account = account}, places);
    EXPECT_EQ(empty.error, "");
    EXPECT_EQ(EncodeJson(empty.skills), R"({"skills":[]})");

    // The front matter's name wins over the requested one, so the skill becomes alpha and not
    // beta.
    SkillsAnswer one =
        SkillsRequest(Context::Background(),
                      {.kind = "skills_install",
                       .account = account,
                       .skill = SkillInstall{.name = "beta", .text = "---\nname: alpha\n---\n"}},
                      places);
    ASSERT_EQ(one.error, "");
    ASSERT_EQ(one.skills.skills.size(), 1u);
    EXPECT_EQ(one.skills.skills[0].name, "alpha");
    // This text has no front matter, so the name in the request is used.
    ASSERT_EQ(SkillsRequest(Context::Background(),
                            {.kind = "skills_install",
                             .account = account,
                             .skill = SkillInstall{.name = "gamma", .text = "body"}},
                            places)
                  .error,
              "");
    // Made by hand and so without a marker; it must still be listed, and be removable by name.
    std::filesystem::create_directories(dir + "/mine");
    testing::WriteFile(dir + "/mine/SKILL.md", "mine");
    SkillsAnswer all =
        SkillsRequest(Context::Background(), {.kind = "skills_list", .account = account}, places);
    ASSERT_EQ(all.skills.skills.size(), 3u);

    SkillsAnswer removed = SkillsRequest(
        Context::Background(), {.kind = "skills_remove", .account = account, .name = "mine"}, places);
    EXPECT_EQ(removed.error, "");
    EXPECT_EQ(removed.skills.skills.size(), 2u);
    SkillsAnswer missing = SkillsRequest(
        Context::Background(), {.kind = "skills_remove", .account = account, .name = "mine"}, places);
    EXPECT_EQ(missing.error, "There is no skill called mine on Studio.");
    EXPECT_TRUE(missing.not_found);
  }
  // Neither source, then both: each must be refused.
  for (const SkillInstall& bad : {SkillInstall{}, SkillInstall{.git_url = "https://x.dev/a", .text = "t"}}) {
    EXPECT_EQ(SkillsRequest(Context::Background(), {.kind = "skills_install", .skill = bad}, places).error,
              "Give a git address or SKILL.md text.");
  }
  EXPECT_EQ(SkillsRequest(Context::Background(), {.kind = "skills_install"}, places).error,
            "Give a git address or SKILL.md text.");
  EXPECT_EQ(
      SkillsRequest(Context::Background(), {.kind = "skills_list", .account = ".claude-other"}, places).error,
      "Studio has no Claude account .claude-other (a Claude config folder in the home folder). Pick one of its "
      "accounts on the Devices page.");
  SkillsPlaces none{.machine = "Studio", .dir = [](const std::string&) { return std::string(); }};
  EXPECT_EQ(SkillsRequest(Context::Background(), {.kind = "skills_list"}, none).error,
            "This machine has no Claude skills folder.");
}

TEST(DeviceSkillsDir, FirstThatApplies) {
  EXPECT_EQ(DeviceSkillsDir("/opt/s", "/c", {"CLAUDE_CONFIG_DIR=/e"}, "/h"), "/opt/s");
  EXPECT_EQ(DeviceSkillsDir("", "/c", {"CLAUDE_CONFIG_DIR=/e"}, "/h"), "/c/skills");
  // The first entry is set but empty, so the search has to go on to the second.
  EXPECT_EQ(DeviceSkillsDir("", "", {"CLAUDE_CONFIG_DIR=", "CLAUDE_CONFIG_DIR=/e"}, "/h"), "/e/skills");
  EXPECT_EQ(DeviceSkillsDir("", "", {}, "/h"), "/h/.claude/skills");
  EXPECT_EQ(DeviceSkillsDir("", "", {}, ""), "");
}

}  // namespace
}  // namespace varnel::skill
