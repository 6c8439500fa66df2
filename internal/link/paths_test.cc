/*
 * Tests the two ways a path is judged secret: by its spelling alone with SecretPathText, and by
 * where it leads on disk with SecretPath, which RealPath's link walking underlies in the tests
 * further down. The first three tests run tables of literal paths, while the SecretPathLinks tests
 * build folders and symbolic links under a temporary root. The fixture makes that root and a home
 * inside it again before each test, so links made by one test are not there for the next.
 */
#include "internal/link/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testing/support.h"

namespace varnel::link {
namespace {

namespace fs = std::filesystem;

// Each row goes through both checks with case folding off, and both must give the same answer.
// Near pairs such as .ssh and .sshx pin that a place matches by whole path parts: a bare string
// prefix test would take /etc/varnelx for /etc/varnel.
TEST(SecretPath, AsText) {
  const std::string home = "/Users/ann";
  struct Case {
    std::string path;
    bool secret;
  } cases[] = {
      {"/etc/varnel", true},
      {"/etc/varnelx", false},
      {"/etc/varnel/hub.json", true},
      {"/proc/1/status", true},
      {"/private/etc/sudoers", true},
      {home + "/.ssh/config", true},
      {home + "/.ssh", true},
      {home + "/.sshx", false},
      {home + "/.netrc", true},
      {home + "/.netrc.bak", false},
      {home + "/.claude.json", true},
      {home + "/.claude/settings.json", true},
      {home + "/src/.claude/x", false},  // only entries of the home folder itself
      {home + "/Library/Application Support/Varnel/x", true},
      {home + "/Library/Application Support/Other", false},
      {home, false},
      {"/tmp/app/.env.local", true},
      {"/tmp/monkey.txt", false},  // holds key, not .key
      {"/tmp/a.keystore", true},
      {"/tmp/id_ed25519.pub", true},
      {"/tmp/prod.tfstate.backup", true},
      {"/tmp/src/main.go", false},
      {"/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SecretPathText(c.path, home, {}), c.secret) << c.path;
    EXPECT_EQ(SecretPath(c.path, home, {}, FoldCase::kNo), c.secret) << c.path;
  }
  // Without a home folder only the system paths and names count.
  EXPECT_FALSE(SecretPathText(home + "/.ssh/config", "", {}));
  // With an empty home, .ssh is no longer a known place, so config above is not secret. This file
  // still is, because its own name id_rsa gives it away.
  EXPECT_TRUE(SecretPathText(home + "/.ssh/id_rsa", "", {}));
}

// An extra place must act the same with or without a trailing slash, covering itself and what lies
// below it. If "/" counted as a place, every absolute path would be secret.
TEST(SecretPath, ExtraPaths) {
  for (std::string extra : {"/srv/keys", "/srv/keys/"}) {
    EXPECT_TRUE(SecretPathText("/srv/keys", "", {extra})) << extra;
    EXPECT_TRUE(SecretPathText("/srv/keys/a/b", "", {extra})) << extra;
    EXPECT_FALSE(SecretPathText("/srv/keysx", "", {extra})) << extra;
  }
  // Empty places never match anything.
  EXPECT_FALSE(SecretPathText("/srv/a", "", {"", "/"}));
}

TEST(SecretPath, FoldsCaseWhereTheFileSystemDoes) {
  const std::string home = "/Users/ann";
  struct Case {
    std::string path;
  } cases[] = {
      {home + "/.SSH/config"},  {"/Users/ANN/.ssh/config"},
      {home + "/.Claude.json"}, {home + "/library/keychains/login"},
      {"/ETC/Varnel"},          {"/tmp/Prod.PEM"},
      {"/tmp/x.\u212Aey"},  // KELVIN SIGN folds to k
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(SecretPathText(c.path, home, {}, FoldCase::kNo)) << c.path;
    EXPECT_TRUE(SecretPathText(c.path, home, {}, FoldCase::kYes)) << c.path;
  }
  EXPECT_TRUE(SecretPathText("/SRV/Keys/a", "", {"/srv/keys"}, FoldCase::kYes));
  // Folding must not loosen the match on whole parts: .sshx stays a different name from .ssh.
  EXPECT_FALSE(SecretPathText(home + "/.sshx", home, {}, FoldCase::kYes));
}

class SecretPathLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself be reached through a link, as /tmp is on macOS. Without
    // canonical, the paths RealPath returns would not equal the strings the tests build from
    // root_.
    root_ = fs::canonical(testing::MakeTempDir("paths")).string();
    home_ = root_ + "/home";
    fs::create_directories(home_ + "/.ssh");
    fs::create_directories(root_ + "/work");
    testing::WriteFile(home_ + "/.ssh/config", "Host *\n");
  }

  // The target comes first and need not exist, which the dangling and looping links rely on. A
  // relative target is read from the folder that holds the link, not from the working directory.
  void link(const std::string& target, const std::string& at) { fs::create_symlink(target, at); }

  std::string root_, home_;
};

TEST_F(SecretPathLinks, RealPathFollowsLinks) {
  link(home_ + "/.ssh", root_ + "/work/keys");
  // Two links in a row: from work, the target leads to work/keys/config, and keys then leads to
  // home/.ssh.
  link("../work/keys/config", root_ + "/work/rel");  // relative and chained
  // Nothing creates new_key, so this link has a target path but no file behind it.
  link(home_ + "/.ssh/new_key", root_ + "/work/dangling");
  EXPECT_EQ(RealPath(root_ + "/work/keys/config"), home_ + "/.ssh/config");
  EXPECT_EQ(RealPath(root_ + "/work/rel"), home_ + "/.ssh/config");
  // Writing through a dangling link makes its target.
  EXPECT_EQ(RealPath(root_ + "/work/dangling"), home_ + "/.ssh/new_key");
  // Missing parts are appended; a later ".." steps back through real folders.
  EXPECT_EQ(RealPath(root_ + "/work/missing/a/b"), root_ + "/work/missing/a/b");
  // keys is followed before ".." is applied: work/keys becomes home/.ssh, its parent is home, and
  // x is added. Cleaning up the text first would give work/x, the wrong file.
  EXPECT_EQ(RealPath(root_ + "/work/keys/../x"), home_ + "/x");
  // A missing part is cancelled by the ".." after it, and the walk must still follow the keys link
  // that comes next.
  EXPECT_EQ(RealPath(root_ + "/work/missing/../keys/config"), home_ + "/.ssh/config");
  EXPECT_EQ(RealPath("/"), "/");
  // A loop ends the walk instead of spinning.
  link(root_ + "/work/loop", root_ + "/work/loop");
  // Only that some path comes back is checked, not which one, so the result for a loop is
  // otherwise left open.
  EXPECT_FALSE(RealPath(root_ + "/work/loop/x").empty());
}

// Every path here looks harmless as text, so a true from SecretPath can come only from what the
// path leads to.
TEST_F(SecretPathLinks, LinksIntoSensitivePlaces) {
  link(home_ + "/.ssh", root_ + "/work/keys");
  link(home_ + "/.ssh/config", root_ + "/work/cfg");
  link(home_ + "/.ssh/new_key", root_ + "/work/dangling");
  // The test does not create /etc/varnel, so the row below this link must hold on a machine where
  // the folder is absent.
  link("/etc/varnel", root_ + "/work/etc");
  const std::string safe = root_ + "/work/notes.txt";
  testing::WriteFile(safe, "x");
  // The counterpart to the other links: being a link must not by itself make a path secret.
  link(safe, root_ + "/work/alias");
  testing::WriteFile(root_ + "/work/server.pem", "x");
  link(root_ + "/work/server.pem", root_ + "/work/plain");

  struct Case {
    std::string path;
    bool sensitive;
  } cases[] = {
      {root_ + "/work/keys/config", true},
      {root_ + "/work/cfg", true},
      {root_ + "/work/dangling", true},
      {root_ + "/work/etc/x", true},
      {root_ + "/work/alias", false},
      {root_ + "/work/plain", true},  // the name of what it reaches counts
      {safe, false},
      {root_ + "/work/new/file", false},
  };
  for (const Case& c : cases) {
    // This guards the table itself: a row that already matched by spelling would prove nothing
    // about links.
    EXPECT_FALSE(SecretPathText(c.path, home_, {})) << "as text: " << c.path;
    EXPECT_EQ(SecretPath(c.path, home_, {}, FoldCase::kNo), c.sensitive) << c.path;
  }
}

// Here the known places are links too, so the places must be resolved as well as the path asked
// about.
TEST_F(SecretPathLinks, LinkedPlacesAndFoldedNames) {
  // A dotfile manager keeps the real .claude folder elsewhere.
  fs::create_directories(root_ + "/dotfiles/claude");
  // The first path checked below passes through no link and does not contain .claude. It is secret
  // only because home's .claude leads to its folder.
  link(root_ + "/dotfiles/claude", home_ + "/.claude");
  // This second link reaches the same folder from work, so the path and the place meet only once
  // both are resolved.
  link(root_ + "/dotfiles/claude", root_ + "/work/c");
  EXPECT_TRUE(SecretPath(root_ + "/dotfiles/claude/settings.json", home_, {}, FoldCase::kNo));
  EXPECT_TRUE(SecretPath(root_ + "/work/c/settings.json", home_, {}, FoldCase::kNo));

  // An extra place given through a link is guarded at its real place too.
  fs::create_directories(root_ + "/vault");
  link(root_ + "/vault", root_ + "/vault-link");
  EXPECT_TRUE(SecretPath(root_ + "/vault/a", "", {root_ + "/vault-link"}, FoldCase::kNo));

  // Folding applies to what a link reaches as well.
  link(home_ + "/.SSH", root_ + "/work/upper");
  // The link's target is spelled .SSH: compared exactly it is not the place .ssh, and with folding
  // it is.
  EXPECT_FALSE(SecretPath(root_ + "/work/upper/config", home_, {}, FoldCase::kNo));
  EXPECT_TRUE(SecretPath(root_ + "/work/upper/config", home_, {}, FoldCase::kYes));
  EXPECT_TRUE(SecretPath(home_ + "/.SSH/config", home_, {}, FoldCase::kYes));
}

}  // namespace
}  // namespace varnel::link
