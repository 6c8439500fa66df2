// What the handoff tests share: a bare origin with a sending and a
// receiving clone, the state of a checkout as one comparable text, and a
// package sealed in the test from tar entries.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/devicemove/pack.h"
#include "internal/devicemove/stream.h"
#include "internal/git/run.h"
#include "testing/files_peer.h"
#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::devicemove::test {

namespace fs = std::filesystem;
using testing::Sh;

// An origin and two clones of it, "sender" and "receiver", on main.
struct Repos {
  std::string origin, sender, receiver;
};

inline Repos MakeRepos() {
  Repos r;
  const std::string seed = testing::MakeRepo("seed");
  Sh(seed,
     "mkdir -p src && printf 'one\\ntwo\\n' > src/a.txt && echo gone > old.txt && echo drop > drop.txt && git add -A && "
     "git commit --quiet -m second");
  r.origin = testing::MakeTempDir("origin") + "/origin.git";
  Sh(seed, "git clone --quiet --bare . " + r.origin);
  const std::string at = testing::MakeTempDir("clones");
  r.sender = at + "/sender";
  r.receiver = at + "/receiver";
  for (const auto& c : {r.sender, r.receiver}) {
    Sh(at, "git clone --quiet " + r.origin + " " + c);
    Sh(c, testing::kGitIdentity);
  }
  return r;
}

// Every file under `top` but .git, with kind, mode and content.
inline std::string Files(const std::string& top) {
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), top).string();
    if (rel == ".git" || rel.starts_with(".git/") || rel == ".varnel" || rel.starts_with(".varnel/")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      lines.push_back(rel + " -> " + fs::read_symlink(it->path()).string());
    } else if (S_ISREG(st.st_mode)) {
      lines.push_back(fmt::format("{} {:o} {}", rel, st.st_mode & 0777, testing::ReadFile(it->path())));
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// What a person sees of a checkout: status, both diffs, HEAD, branch, files.
inline std::string State(const std::string& top) {
  return "status:\n" + Sh(top, "git status --porcelain=v1 -z --untracked-files=all | tr '\\0' '\\n'") +
         "unstaged:\n" + Sh(top, "git diff --binary") + "staged:\n" + Sh(top, "git diff --cached --binary") +
         "head: " + Sh(top, "git rev-parse HEAD") + "branch: " + Sh(top, "git branch --show-current") +
         "files:\n" + Files(top);
}

inline int statusCount(const std::string& top) {
  const std::string out = Sh(top, "git status --porcelain=v1 -z --untracked-files=all");
  return static_cast<int>(std::count(out.begin(), out.end(), '\0'));
}

inline std::string trimmed(const std::string& s) { return git::trimSpace(s); }

// The sender's one repository of a folder session, as the check saw it.
inline RepoFacts factsOf(const std::string& top, const std::string& origin) {
  auto wf = workFiles(testing::bg(), top);
  EXPECT_TRUE(wf) << wf.error().message();
  return RepoFacts{.display = "sender",
                   .top = top,
                   .base = "main",
                   .branch = trimmed(Sh(top, "git branch --show-current")),
                   .remote = origin,
                   .files = wf->files,
                   .deleted = wf->deleted,
                   .changed = statusCount(top)};
}

// Reads a string.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<char> into) override {
    const size_t n = std::min(into.size(), s_.size() - at_);
    std::memcpy(into.data(), s_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t at_ = 0;
};

class StringWriter : public Writer {
 public:
  Status Write(std::string_view data) override {
    out.append(data);
    return OkStatus();
  }
  std::string out;
};

// `plain` sealed to `key` for `move_id`.
inline std::string Sealed(const Key& key, std::string_view move_id, std::string_view plain) {
  StringWriter w;
  auto s = Seal(w, key.Public(), move_id);
  EXPECT_TRUE(s);
  EXPECT_TRUE((*s)->Write(plain));
  EXPECT_TRUE((*s)->Close());
  return w.out;
}

// A tar.gz of `entries`, names exactly as given.
inline std::string TarGz(const std::vector<testing::Entry>& entries) {
  const std::string path = testing::MakeTempDir("pkg") + "/p.tar.gz";
  testing::WriteArchive(path, entries, "tar.gz");
  return testing::ReadFile(path);
}

}  // namespace varnel::devicemove::test
