// Real git repositories for tests: a shell step that must succeed, and a
// repository with one commit and a fixed identity.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "testing/support.h"

namespace varnel::testing {

// Runs a shell line in `dir`; its standard output. Fails the test when the
// line does.
inline std::string Sh(const std::string& dir, const std::string& line) {
  ProcessOptions o{.argv = {"/bin/sh", "-c", line}, .dir = dir};
  Result<RunOutput> r = Run(Context::Background(), std::move(o));
  EXPECT_TRUE(r && r->status.Ok()) << line << ": " << (r ? r->err : r.error().message());
  return r ? r->out : std::string();
}

inline constexpr const char* kGitIdentity =
    "git config user.name Tester && git config user.email tester@example.invalid && "
    "git config commit.gpgsign false";

// A new repository on branch main with one committed file.
inline std::string MakeRepo(const std::string& stem = "repo") {
  std::string dir = MakeTempDir(stem);
  Sh(dir, std::string("git init --quiet -b main && ") + kGitIdentity +
              " && echo hello > README && git add README && git commit --quiet -m first");
  return dir;
}

// The context of test steps that never end.
inline const Context& bg() {
  static const Context c = Context::Background();
  return c;
}

// Writes an executable hook.
inline void Hook(const std::string& repo, const std::string& name, const std::string& body) {
  std::string path = repo + "/.git/hooks/" + name;
  WriteFile(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

}  // namespace varnel::testing
