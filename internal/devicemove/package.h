// The handoff package: what "manifest.json" says, the rules every path and
// branch name inside a package must pass, and the size cap with the words
// people see when a session is too large to carry.
//
// Inside the sealed stream the package is gzip (level 1) over a POSIX tar:
// "manifest.json" first, then per repository i its "repos/<i>/bundle",
// "repos/<i>/staged.patch" and "repos/<i>/files/<rel>", then "root/<rel>"
// (the session folder's files) and "conversation/<rel>" (the agent's). No
// folder entries; links travel as link entries. The writer trusts its own
// names; the reader refuses any that break the rules below.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/record.h"

namespace varnel::devicemove {

inline constexpr int kVersion = 2;
// A handoff carries at most this much (the check's tally and the package).
inline constexpr int64_t kCap = 2147483648;
// The manifest is decoded in memory, so it has a bound of its own.
inline constexpr int64_t kManifestMax = 67108864;

// The fixed parts of entry names.
inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view kReposDir = "repos/";
inline constexpr std::string_view kBundleName = "bundle";
inline constexpr std::string_view kStagedName = "staged.patch";
inline constexpr std::string_view kFilesDir = "files/";
inline constexpr std::string_view kRootDir = "root/";
inline constexpr std::string_view kConversationDir = "conversation/";

struct manifestRepo {
  std::string name;
  std::string path;
  std::string branch;
  std::string base;
  std::string remote;
  std::string head;
  bool bundle = false;
  bool staged = false;
  std::vector<std::string> files;
  std::vector<std::string> deleted;
  int changed = 0;
};
VARNEL_RECORD(manifestRepo, FIELD(name), FIELD(path), FIELD_OMIT(branch), FIELD_OMIT(base),
              FIELD_OMIT(remote), FIELD(head), FIELD_OMIT(bundle), FIELD_OMIT(staged), FIELD_OMIT(files),
              FIELD_OMIT(deleted), FIELD(changed));

struct manifest {
  int version = kVersion;
  std::string from_os;
  std::string from_home;
  std::string from_dir;
  std::string session;
  std::string sub;
  std::vector<manifestRepo> repos;
  std::string provider;
  std::string session_id;
  std::vector<std::string> conversation;
  std::string why;
  std::vector<std::string> root;
};
VARNEL_RECORD(manifest, FIELD(version), FIELD(from_os), FIELD(from_home), FIELD(from_dir),
              FIELD_OMIT(session), FIELD_OMIT(sub), FIELD(repos), FIELD_OMIT(provider),
              FIELD_OMIT(session_id), FIELD_OMIT(conversation), FIELD_OMIT(why), FIELD_OMIT(root));

// Entry names.
std::string repoEntry(size_t i, std::string_view part);  // "repos/<i>/<part>"
std::string fileEntry(size_t i, std::string_view rel);   // "repos/<i>/files/<rel>"

// Whether a relative path may stand in a package: not empty, no leading
// '/', no NUL or '\', already clean, no "." or ".." element, no element
// that is ".git" (ignoring case and trailing dots and spaces), no drive
// letter.
bool cleanRel(std::string_view path);
// Whether a name is one of the agents' own files (CLAUDE.md, .claude...),
// which a session folder's files never bring along.
bool agentFile(std::string_view name);
// Whether a branch named by a package is refused before git sees it.
bool branchNameRefused(std::string_view name);
// 40 or 64 lower-case hexadecimal digits: a commit name, SHA-1 or SHA-256.
bool commitName(std::string_view name);

// A byte count as people read it: "1023 bytes", "1 KB", "2 MB", "1.5 GB".
std::string Human(int64_t n);
// The refusal of a handoff of `size` bytes; `largest` describes the largest
// item ("" for none).
std::string TooLarge(int64_t size, std::string_view largest);

// Adds up regular files and keeps the largest with its description.
class SizeTally {
 public:
  // Adds the file at `path` when it is a regular file (a link is not
  // followed and counts nothing, nor does a file that cannot be read).
  void add(const std::string& path, std::string description);
  int64_t total() const { return total_; }
  // "<description> (<Human of its size>)", or "" when nothing counted.
  std::string largest() const;

 private:
  int64_t total_ = 0;
  int64_t largest_size_ = -1;
  std::string largest_;
};

// `path` when nothing stands there (a link counts, and is not followed),
// else the first free "<path>-2", "<path>-3", ...
std::string freeDir(const std::string& path);

}  // namespace varnel::devicemove
