#include "internal/tools/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/git/run.h"
#include "testing/support.h"

namespace varnel::tools {
namespace {

using testing::ReadFile;

std::string session() { return git::realPath(testing::MakeTempDir("session")).value_or(""); }

unsigned modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(SaveFile, RefusalsInOrder) {
  const std::string dir = session();
  const std::string outside = testing::MakeTempDir("outside");
  testing::WriteFile(dir + "/a.txt", "a");
  testing::WriteFile(outside + "/secret.txt", "s");
  std::filesystem::create_directories(dir + "/.git");
  std::filesystem::create_directories(dir + "/src/.github");
  testing::WriteFile(dir + "/src/.github/ci.yml", "ci");
  ASSERT_EQ(::symlink((dir + "/a.txt").c_str(), (dir + "/link.txt").c_str()), 0);
  const std::string ok = TextHash("a");
  struct Case {
    std::string path, text, base, error;
    bool not_found = false;
  } cases[] = {
      {"", "x", ok, "Name a file of the session's folder."},
      {"/", "x", ok, "Name a file of the session's folder."},
      {"a/..", "x", ok, "Name a file of the session's folder."},
      {"a.txt", "x", "", "Open the file again before saving it."},
      {"a.txt", std::string(kMaxSavedText + 1, 'x'), ok, "This file is over 1 MiB, too large to save here."},
      {"a.txt", std::string("x\0y", 3), ok, "Only text files can be saved here."},
      {"a.txt", "\xff", ok, "Only text files can be saved here."},
      {".git/config", "x", ok, "Files in .git are not edited here."},
      {"src/.git", "x", ok, "Files in .git are not edited here."},
      {"link.txt", "x", ok, "That file is a link; open what it points to instead."},
      {"gone.txt", "x", ok, "There is no gone.txt in this session's folder any more.", true},
      {"../" + std::filesystem::path(outside).filename().string() + "/secret.txt", "x", ok,
       "That path is outside the session's folder."},
      {"src", "x", ok, "Only files can be saved, not folders."},
  };
  for (const Case& c : cases) {
    tools::WriteFile w{.path = c.path, .text = c.text, .base = c.base};
    SaveAnswer got = SaveFile(dir, &w);
    EXPECT_EQ(got.error, c.error) << c.path;
    EXPECT_EQ(got.not_found, c.not_found) << c.path;
  }
  EXPECT_EQ(SaveFile(dir, nullptr).error, "Which file?");
  EXPECT_EQ(ReadFile(dir + "/a.txt"), "a");
  EXPECT_EQ(ReadFile(outside + "/secret.txt"), "s");
  // .github is no .git; a leading "/" names the same file.
  tools::WriteFile w{.path = "/src/.github/ci.yml", .text = "new", .base = TextHash("ci")};
  SaveAnswer got = SaveFile(dir, &w);
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.saved.path, "src/.github/ci.yml");
  EXPECT_EQ(ReadFile(dir + "/src/.github/ci.yml"), "new");
}

TEST(SaveFile, ConflictThenSaveKeepingTheModeBits) {
  const std::string dir = session();
  testing::WriteFile(dir + "/run.sh", "echo new-on-disk\n");
  ASSERT_EQ(::chmod((dir + "/run.sh").c_str(), 04755), 0);
  tools::WriteFile stale{.path = "run.sh", .text = "echo mine\n", .base = TextHash("echo old\n")};
  SaveAnswer conflict = SaveFile(dir, &stale);
  EXPECT_EQ(conflict.error, "");
  EXPECT_TRUE(conflict.saved.conflict);
  EXPECT_EQ(conflict.saved.hash, TextHash("echo new-on-disk\n"));
  EXPECT_EQ(conflict.saved.size, 17);
  EXPECT_EQ(ReadFile(dir + "/run.sh"), "echo new-on-disk\n");
  // An upper-case hash never matches.
  std::string upper = conflict.saved.hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  tools::WriteFile shouting{.path = "run.sh", .text = "x", .base = upper};
  EXPECT_TRUE(SaveFile(dir, &shouting).saved.conflict);

  stale.base = conflict.saved.hash;
  SaveAnswer saved = SaveFile(dir, &stale);
  EXPECT_EQ(saved.error, "");
  EXPECT_FALSE(saved.saved.conflict);
  EXPECT_EQ(saved.saved.hash, TextHash("echo mine\n"));
  EXPECT_EQ(ReadFile(dir + "/run.sh"), "echo mine\n");
  EXPECT_EQ(modeOf(dir + "/run.sh"), 0755u);
  // Nothing of the temporary file is left.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u);

  tools::WriteFile exact{.path = "run.sh", .text = std::string(kMaxSavedText, 'x'), .base = saved.saved.hash};
  EXPECT_EQ(SaveFile(dir, &exact).error, "");
}

TEST(SaveFile, TwoSavesOverOneBaseGiveOneConflict) {
  const std::string dir = session();
  testing::WriteFile(dir + "/f.txt", "base");
  for (int round = 0; round < 20; ++round) {
    const std::string base = TextHash(ReadFile(dir + "/f.txt"));
    SaveAnswer a, b;
    tools::WriteFile wa{.path = "f.txt", .text = "a" + std::to_string(round), .base = base};
    tools::WriteFile wb{.path = "f.txt", .text = "b" + std::to_string(round), .base = base};
    std::thread ta([&] { a = SaveFile(dir, &wa); });
    std::thread tb([&] { b = SaveFile(dir, &wb); });
    ta.join();
    tb.join();
    ASSERT_EQ(a.error + b.error, "");
    ASSERT_NE(a.saved.conflict, b.saved.conflict) << round;
    EXPECT_EQ(ReadFile(dir + "/f.txt"), a.saved.conflict ? wb.text : wa.text);
  }
}

TEST(SavePlan, NamesSlugsAndDates) {
  const std::string dir = session();
  SavePlan p{.text = "# Plan\n", .title = "Add Login!", .date = "2026-12-27"};
  EXPECT_EQ(SavePlanFile(dir, &p).value_or(""), "docs/plans/2026-12-27-add-login.md");
  EXPECT_EQ(SavePlanFile(dir, &p).value_or(""), "docs/plans/2026-12-27-add-login-2.md");
  EXPECT_EQ(ReadFile(dir + "/docs/plans/2026-12-27-add-login-2.md"), "# Plan\n");
  EXPECT_EQ(modeOf(dir + "/docs/plans"), 0755u);
  EXPECT_EQ(modeOf(dir + "/docs/plans/2026-12-27-add-login.md"), 0644u);
  EXPECT_EQ(PlanSlug("?!…"), "plan");
  EXPECT_EQ(PlanSlug(std::string(80, 'a')), std::string(60, 'a'));
  EXPECT_EQ(PlanSlug(std::string(59, 'a') + " b"), std::string(59, 'a'));
  p.date = "2025-13-45";
  EXPECT_TRUE(SavePlanFile(dir, &p));
  struct Case {
    SavePlan plan;
    std::string error;
  } cases[] = {
      {{.text = " \n", .date = "2026-01-01"}, "There is no plan to save."},
      {{.text = "x", .date = "26-1-1"}, "The plan's date could not be read."},
  };
  for (const Case& c : cases) {
    Result<std::string> r = SavePlanFile(dir, &c.plan);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_FALSE(SavePlanFile(dir, nullptr));
  for (int n = 2; n <= 99; ++n) ASSERT_TRUE(SavePlanFile(dir, &p)) << n;
  Result<std::string> full = SavePlanFile(dir, &p);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "There are too many plans of that name already.");
}

TEST(SavePlan, ALinkedFolderLeadingOutIsNotFollowed) {
  const std::string outside = testing::MakeTempDir("outside");
  for (const std::string link : {"docs", "docs/plans"}) {
    const std::string dir = session();
    if (link == "docs/plans") std::filesystem::create_directories(dir + "/docs");
    ASSERT_EQ(::symlink(outside.c_str(), (dir + "/" + link).c_str()), 0);
    SavePlan p{.text = "x", .title = "t", .date = "2026-01-01"};
    Result<std::string> r = SavePlanFile(dir, &p);
    ASSERT_FALSE(r) << link;
    EXPECT_EQ(r.error().message(),
              "The folder docs/plans could not be made: it leads outside the session's folder.");
  }
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  // A link that stays inside is fine.
  const std::string dir = session();
  std::filesystem::create_directories(dir + "/notes");
  ASSERT_EQ(::symlink((dir + "/notes").c_str(), (dir + "/docs").c_str()), 0);
  SavePlan p{.text = "x", .title = "t", .date = "2026-01-01"};
  EXPECT_TRUE(SavePlanFile(dir, &p));
  EXPECT_TRUE(std::filesystem::exists(dir + "/notes/plans/2026-01-01-t.md"));
}

}  // namespace
}  // namespace varnel::tools
