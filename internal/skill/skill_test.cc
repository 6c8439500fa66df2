#include "internal/skill/skill.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::skill {
namespace {

using testing::ReadFile;
using testing::Sh;
using testing::WriteFile;

constexpr const char* kAddress = "https://example.com/team/tools.git/";

std::string skillText(const std::string& name, const std::string& desc = "d") {
  return "---\nname: " + name + "\ndescription: " + desc + "\n---\nDo things.\n";
}

// A bare repository of the given files (path to text), committed in a
// repository made here, with what else `more` adds to it first.
std::string bareRepo(const std::map<std::string, std::string>& files, const std::string& more = "") {
  const std::string dir = testing::MakeRepo("src");
  for (const auto& [path, text] : files) {
    std::filesystem::create_directories(std::filesystem::path(dir + "/" + path).parent_path());
    WriteFile(dir + "/" + path, text);
  }
  Sh(dir, (more.empty() ? "" : more + " && ") + "git add -A && git commit --quiet -m skills");
  return dir;
}

GitOptions cloneFrom(const std::string& src) {
  return GitOptions{.clone = [src](const Context&, const std::string& folder, const std::string&,
                                   const std::string& dest) -> Status {
    Sh(folder, "git clone --quiet --bare '" + src + "' '" + dest + "'");
    return OkStatus();
  }};
}

TEST(CheckURL, OnlyPublicHttpsAddresses) {
  for (const char* ok :
       {"https://github.com/a/skills", "https://git.example.com:8443/x.git", "https://10x.dev/s"})
    EXPECT_TRUE(CheckURL(ok)) << ok;
  for (const char* bad : {"http://github.com/a/skills",
                          "-https://github.com/a",
                          "https://github.com/a b",
                          "https://user@github.com/a",
                          "https://u:p@github.com/a",
                          "https://localhost/a",
                          "https://repo.localhost/a",
                          "https://127.0.0.1/a",
                          "https://10.1.2.3/a",
                          "https://172.16.0.1/a",
                          "https://192.168.1.1/a",
                          "https://169.254.1.1/a",
                          "https://0.0.0.0/a",
                          "https://[::1]/a",
                          "https://[fe80::1]/a",
                          "https://[fd00::1]/a",
                          "https://[::]/a",
                          "https://[::ffff:127.0.0.1]/a",
                          "git@github.com:a/skills.git",
                          "https:///a",
                          "not a url"}) {
    Status st = CheckURL(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(
        st.error().message().starts_with("Give the https address of a public git repository, such as"));
  }
}

TEST(FrontMatter, Forms) {
  Front f =
      FrontMatter("---\r\nname: 'quoted'\r\ndescription: >\r\n  first line\r\n  second line\r\n---\r\nbody");
  EXPECT_EQ(f.name, "quoted");
  EXPECT_EQ(f.description, "first line second line");
  Front later = FrontMatter("---\nname: a\n  indented: no\nname: \"b\"\n---\n");
  EXPECT_EQ(later.name, "b");
  EXPECT_EQ(FrontMatter("no front matter").name, "");
  EXPECT_EQ(FrontMatter("---\nname: a\nnever closed").name, "");
}

TEST(FromText, NamesAndLimits) {
  Result<Skill> alpha = FromText(skillText("alpha"), "beta");
  ASSERT_TRUE(alpha);
  EXPECT_EQ(alpha->name, "alpha");
  EXPECT_EQ(FromText("plain body", "beta")->name, "beta");
  EXPECT_EQ(FromText("plain body", " ").error().message(),
            "Give the skill a name: a name: line in its front matter (between --- lines at the top).");
  std::string exact = skillText("big");
  exact += std::string(kMaxText - exact.size(), 'x');
  EXPECT_TRUE(FromText(exact, ""));
  EXPECT_EQ(FromText(exact + "x", "").error().message(), "The text is too large: at most 512 KB.");
  EXPECT_EQ(FromText(std::string("a\0b", 3), "n").error().message(), "The text is not plain text.");
  EXPECT_EQ(
      FromText("body", "bad name").error().message(),
      "\"bad name\" cannot name a skill: use letters, digits, dots, dashes and underscores (at most 64).");
}

TEST(FromGit, SkillsOfARepository) {
  const std::string two =
      bareRepo({{"skills/a/SKILL.md", skillText("a")}, {"skills/b/SKILL.md", "no front"}});
  Result<Skill> many = FromGit(Context::Background(), kAddress, "", cloneFrom(two));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), std::string(kAddress) + " has 2 skills: a, b. Name the one to add.");
  Result<Skill> b = FromGit(Context::Background(), kAddress, "b", cloneFrom(two));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->name, "b");
  EXPECT_EQ(b->source, kAddress);
  EXPECT_EQ(FromGit(Context::Background(), kAddress, "c", cloneFrom(two)).error().message(),
            std::string(kAddress) + " has no skill called c.");

  // The root wins over skills/; links, submodules, binaries and big files
  // are left out.
  const std::string root = bareRepo(
      {{"SKILL.md", "---\ndescription: root\n---\n"},
       {"skills/a/SKILL.md", skillText("a")},
       {"ref/notes.md", "notes"},
       {"bin/tool.sh", "#!/bin/sh\n"},
       {"big.txt", std::string(300 * 1024, 'x')},
       {"logo.bin", std::string("\x89PNG\0\0", 6)}},
      "ln -s ref/notes.md link.md && chmod +x bin/tool.sh && git submodule --quiet add ./ sub 2>/dev/null || "
      "git update-index --add --cacheinfo 160000,$(git rev-parse HEAD),sub");
  Result<Skill> tools = FromGit(Context::Background(), kAddress, "", cloneFrom(root));
  ASSERT_TRUE(tools) << tools.error().message();
  EXPECT_EQ(tools->name, "tools");
  EXPECT_EQ(tools->description, "root");
  std::vector<std::string> paths;
  for (const auto& [p, t] : tools->files) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{"README", "SKILL.md", "bin/tool.sh", "ref/notes.md"}));

  const std::string none = bareRepo({{"docs/x.md", "x"}});
  EXPECT_EQ(FromGit(Context::Background(), kAddress, "", cloneFrom(none)).error().message(),
            std::string(kAddress) + " has no SKILL.md at its root or in skills/<name>/.");
  EXPECT_FALSE(FromGit(Context::Background(), "http://example.com/x", "", cloneFrom(none)));
}

TEST(FromGit, TheCloneLineAndItsEnvironment) {
  const std::string bin = testing::MakeTempDir("bin");
  const std::string log = bin + "/log";
  WriteFile(bin + "/git", "#!/bin/sh\necho \"$@\" > " + log +
                              "\necho \"$GIT_CONFIG_GLOBAL $GIT_CONFIG_NOSYSTEM " +
                              "$GIT_TERMINAL_PROMPT [$GIT_ASKPASS] $HOME\" >> " + log + "\nexit 128\n");
  ASSERT_EQ(::chmod((bin + "/git").c_str(), 0755), 0);
  Result<Skill> r =
      FromGit(Context::Background(), "https://example.com/s.git", "", GitOptions{.git = bin + "/git"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "https://example.com/s.git could not be fetched. Is it a public git repository?");
  const std::string got = ReadFile(log);
  const size_t nl = got.find('\n');
  const std::string line = got.substr(0, nl), env = got.substr(nl + 1);
  EXPECT_TRUE(line.starts_with(
      "-c protocol.allow=never -c protocol.https.allow=always clone --quiet --bare --depth 1 "
      "--no-tags -- https://example.com/s.git /"))
      << line;
  EXPECT_TRUE(line.ends_with("/repo.git")) << line;
  EXPECT_TRUE(env.starts_with("/dev/null 1 0 [] /")) << env;
  // The fetch's folder is gone again.
  const std::string folder = line.substr(line.rfind(' ') + 1);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(folder).parent_path()));
}

TEST(Folders, WriteListRemoveAndSync) {
  const std::string dir = testing::MakeTempDir("skills") + "/skills";
  Skill a{.name = "a",
          .description = "d",
          .source = "https://x/a",
          .files = {{"SKILL.md", skillText("a")}, {"ref/x.md", "xx"}}};
  Skill b = *FromText(skillText("b"), "");
  ASSERT_TRUE(Write(dir, a));
  ASSERT_TRUE(Write(dir, b));
  std::filesystem::create_directories(dir + "/mine");
  WriteFile(dir + "/mine/SKILL.md", skillText("mine"));
  Status taken = Write(dir, Skill{.name = "mine", .files = {{"SKILL.md", "x"}}});
  ASSERT_FALSE(taken);
  EXPECT_EQ(
      taken.error().message(),
      "A skill called mine is already there and was not added by Varnel. Remove it first, or pick another name.");

  Result<std::vector<Info>> listed = List(dir);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].name, "a");
  EXPECT_EQ((*listed)[0].source, "https://x/a");
  EXPECT_EQ((*listed)[0].files, (std::vector<std::string>{"SKILL.md", "ref/x.md"}));
  EXPECT_EQ((*listed)[0].bytes, static_cast<std::int64_t>(skillText("a").size() + 2));
  EXPECT_EQ((*listed)[2].name, "mine");
  EXPECT_EQ((*listed)[2].source, "");

  // A rewrite replaces the folder whole.
  a.files.erase("ref/x.md");
  ASSERT_TRUE(Write(dir, a));
  EXPECT_FALSE(std::filesystem::exists(dir + "/a/ref"));

  // Sync keeps the listed, drops the other marked, never touches the person's.
  ASSERT_TRUE(Sync(dir, {b}));
  EXPECT_FALSE(std::filesystem::exists(dir + "/a"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/b/SKILL.md"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/mine/SKILL.md"));
  ASSERT_TRUE(Sync(dir, {}));
  EXPECT_FALSE(std::filesystem::exists(dir + "/b"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/mine"));

  ASSERT_TRUE(Remove(dir, "mine"));  // no marker needed
  Status gone = Remove(dir, "mine");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotExist(gone.error()));
  EXPECT_EQ(Remove(dir, "../x").error().message(), "\"../x\" is not a skill's name.");
  EXPECT_EQ(List(dir + "/missing")->size(), 0u);
}

TEST(Check, Paths) {
  for (const char* bad :
       {"", "/abs", "a\\b", "a//b", "a/", "./a", "a/../b", ".git/config", ".varnel-skill.json"})
    EXPECT_FALSE(ValidPath(bad)) << bad;
  EXPECT_TRUE(ValidPath("ref/.github/x.md"));
  Skill s{.name = "s", .files = {{"SKILL.md", "x"}, {"../out", "x"}}};
  EXPECT_EQ(Check(s).error().message(), "The skill s has a file at \"../out\", which is not allowed.");
  EXPECT_EQ(Check(Skill{.name = "s"}).error().message(), "The skill s has no SKILL.md.");
}

}  // namespace
}  // namespace varnel::skill
