/*
 * Pins the policy functions with tables of inputs and exact results, including the wording of
 * refusals, so a change to a message or to the order of an option table shows up here. The loops
 * print the input of a failing row, since all rows share one assertion. The templates Uses and
 * Held run on small fake structs that carry just the fields they read, which also shows that no
 * real grant or worktree type is needed.
 */
#include "internal/link/policy.h"

#include <gtest/gtest.h>

#include <string>

namespace varnel::link {
namespace {

// The option rows also pin which name is reported. "--ou" is long enough to stand for --output
// while "--o" is not, and "--file=x" is named after the first table entry it abbreviates. "-f" and
// "-F" on tail give different messages because they are caught by different checks.
TEST(LookOnly, Commands) {
  // Written out by hand rather than joined from the command table, so adding, removing or
  // reordering a command fails this test until the text here is changed too.
  const std::string list =
      "This link only allows looking: one of cat, date, df, du, free, head, hostname, id, ls, "
      "md5sum, nproc, pwd, sha256sum, stat, tail, uname, uptime, wc, whoami, with no shell (no "
      "pipes, redirects or ;).";
  const std::string p = "This link only allows looking: ";
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {{}, "Name a command."},
      {{"ls", "-la"}, ""},
      {{"/bin/ls"}, list},
      {{"LS"}, list},
      {{"sh", "-c", "ls"}, list},
      {{"ls", "--outp"}, p + "--output is not allowed."},
      {{"ls", "--ou"}, p + "--output is not allowed."},
      {{"ls", "--o"}, ""},
      {{"ls", "-R"}, p + "-R is not allowed."},
      {{"du", "--dereference-recursive"}, p + "--dereference-recursive is not allowed."},
      {{"du", "--deref"}, p + "--dereference-recursive is not allowed."},
      {{"tail", "-n", "5", "log"}, ""},
      {{"tail", "-F", "log"}, p + "tail -f never ends."},
      {{"tail", "-nf", "log"}, p + "tail -f never ends."},
      {{"tail", "-f", "log"}, p + "-f is not allowed."},
      {{"tail", "--follow=name"}, p + "--follow is not allowed."},
      {{"head", "-F"}, ""},  // only tail follows
      {{"cat", "--file=x"}, p + "--files0-from is not allowed."},
      {{"cat", "-o=x"}, p + "-o is not allowed."},
      {{"date", "+%s"}, p + "date takes no arguments here."},
      {{"hostname", "x"}, p + "hostname takes no arguments here."},
      {{"date"}, ""},
      {{"wc", "-l", "a.txt"}, ""},
  };
  for (const Case& c : cases) {
    std::string args;
    // Joined only to label a failure; LookOnly gets the separate arguments.
    for (const std::string& a : c.argv) args += a + " ";
    EXPECT_EQ(LookOnly(c.argv), c.want) << args;
  }
}

// Rows sit on both sides of each limit, such as 200 and 201 bytes. The name with a NUL is built
// with an explicit length of 3: from the bare literal the string would end at the NUL and become
// "a", a valid name. The last row shows that letters outside ASCII are accepted.
TEST(BranchName, Names) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"fix/login", true},
      {"varnel/fix-login", true},
      {"a.b", true},
      {"x@y", true},
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {"", false},
      {"@", false},
      {"a/b.lock", false},
      {"a..b", false},
      {"feature/.x", false},
      {".x", false},
      {"-x", false},
      {"x.", false},
      {"a//b", false},
      {"/a", false},
      {"a/", false},
      {"a b", false},
      {"a\tb", false},
      {"a~1", false},
      {"a^", false},
      {"a:b", false},
      {"a?", false},
      {"a*", false},
      {"a[b", false},
      {"a\\b", false},
      {"a@{1}", false},
      {"HEAD", false},
      {"HEADER-fix", false},
      {"FETCH_HEAD", false},
      {"refs/heads/x", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
      {"a\u0085b", false},  // a C1 control
      {"caf\u00e9", true},
  };
  for (const Case& c : cases) {
    Status st = CheckBranchName(c.name);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    // error() may be read only when there is no value, so the message is compared for refused
    // names alone.
    if (!st) {
      EXPECT_EQ(st.error().message(), kBadBranchName);
    }
  }
}

// The wanted span lists start, length, partial and satisfiable. Two results are easily confused:
// {0, 10, false, true} means the header is ignored and the whole file is sent, while {0, 0, false,
// false} means a well-formed range has no bytes to give. The large numbers show the difference:
// twenty nines do not fit in 64 bits and are ignored, but 9223372036854775807 fits and merely lies
// past the end.
TEST(ByteRange, Headers) {
  struct Case {
    std::string header;
    int64_t size;
    ByteSpan want;
  } cases[] = {
      {"bytes=0-", 10, {0, 10, true, true}},
      {"bytes=5-100", 10, {5, 5, true, true}},
      {"bytes=2-4", 10, {2, 3, true, true}},
      {"  bytes=2-4 ", 10, {2, 3, true, true}},
      {"bytes=-3", 10, {7, 3, true, true}},
      {"bytes=-30", 10, {0, 10, true, true}},
      {"bytes=10-", 10, {0, 0, false, false}},
      {"bytes=-0", 10, {0, 0, false, false}},
      {"bytes=-5", 0, {0, 0, false, false}},
      {"bytes=0-", 0, {0, 0, false, false}},
      {"bytes=3-1", 10, {0, 10, false, true}},
      {"bytes=0-1,4-5", 10, {0, 10, false, true}},
      {"0-5", 10, {0, 10, false, true}},
      {"", 10, {0, 10, false, true}},
      {"bytes=5", 10, {0, 10, false, true}},
      {"bytes=-", 10, {0, 10, false, true}},
      {"bytes=x-", 10, {0, 10, false, true}},
      {"bytes=--1", 10, {0, 10, false, true}},
      {"bytes=+1-", 10, {1, 9, true, true}},
      {"bytes=+5-+6", 10, {5, 2, true, true}},
      {"bytes=-+3", 10, {7, 3, true, true}},
      {"bytes=++1-", 10, {0, 10, false, true}},
      {"bytes=+-1", 10, {0, 10, false, true}},
      {"bytes=99999999999999999999-", 10, {0, 10, false, true}},
      {"bytes=9223372036854775807-", 10, {0, 0, false, false}},
      {"bytes=0-9223372036854775807", 10, {0, 10, true, true}},
  };
  for (const Case& c : cases) {
    // Compares all four fields at once through the defaulted operator==, so a right length with a
    // wrong flag still fails.
    EXPECT_EQ(ByteRange(c.header, c.size), c.want) << c.header;
  }
}

// The field names must stay watch and use, because the Uses template reads them by name.
struct FakeGrant {
  bool watch = false;
  std::vector<std::string> use;
};
struct FakeRepo {
  int changes = 0;
  int unpushed = 0;
};
// Held needs busy and a repos range whose items have changes and unpushed; a default one is idle
// and has no repositories.
struct FakeWorktree {
  bool busy = false;
  std::vector<FakeRepo> repos;
};

TEST(PolicyGrants, Uses) {
  // A default grant has watch off, so a use is allowed although the list is empty.
  EXPECT_TRUE(Uses(FakeGrant{}, "tap"));
  EXPECT_TRUE(Uses(FakeGrant{true, {"tap", "type"}}, "type"));
  EXPECT_FALSE(Uses(FakeGrant{true, {"tap"}}, "type"));
  // The same empty list with watch on allows nothing.
  EXPECT_FALSE(Uses(FakeGrant{true, {}}, "tap"));
}

// The reasons have a fixed rank: busy, then changes, then unpushed.
TEST(PolicyWorktrees, Held) {
  EXPECT_EQ(Held(FakeWorktree{true, {{3, 1}}}), "busy");
  // The first repository has only unpushed commits and the second only changes, yet "changes"
  // wins. Held looks through all repositories for changes before it looks at unpushed, so their
  // order does not matter.
  EXPECT_EQ(Held(FakeWorktree{false, {{0, 2}, {1, 0}}}), "changes");
  EXPECT_EQ(Held(FakeWorktree{false, {{0, 0}, {0, 4}}}), "unpushed");
  EXPECT_EQ(Held(FakeWorktree{false, {{0, 0}}}), "");
  // With no repositories both loops are skipped and nothing holds the worktree.
  EXPECT_EQ(Held(FakeWorktree{}), "");
}

}  // namespace
}  // namespace varnel::link
