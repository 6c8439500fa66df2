// Describing a working copy without changing what the person sees: the
// snapshot (the tree of every file as it stands, untracked ones included,
// written through a private index so the person's own index is never
// touched), the files changed between two trees, and the diff between them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/git/run.h"

namespace varnel::git {

// Git's tree of no files, standing for "no commit".
inline constexpr std::string_view kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
// Diff text past this is cut before it travels to the hub.
inline constexpr size_t kDiffLimit = 4 * 1024 * 1024;
// The name of the kept private index in a checkout's git folder.
inline constexpr std::string_view kSnapshotIndexName = "varnel-snapshot-index";

// One changed file: the path from the checkout's top (the new one for a
// rename or copy) and "added", "modified", "deleted" or "renamed".
struct ChangedFile {
  std::string path;
  std::string status;
  friend bool operator==(const ChangedFile&, const ChangedFile&) = default;
};
VARNEL_RECORD(ChangedFile, FIELD(path), FIELD(status));

// A snapshot of one checkout.
struct Snap {
  std::string tree;  // the tree of the working copy
  std::string top;   // the real top folder
  std::string head;  // HEAD's commit; "" when the branch has no commit yet
};

struct RepoPaths {
  std::string top;
  std::string snapshot_index;
  std::string index;
  std::string head;
};

// Everything a snapshot needs to know, in one question to git.
Result<RepoPaths> readRepoPaths(const Context& ctx, const std::string& folder);
Result<Snap> snapshotOf(const Context& ctx, const std::string& folder);
// Seeds the private index from the kept snapshot index (at `keep`, when
// given) or the person's index, so git add hashes only files whose dates or
// sizes changed; false when the private index must start afresh.
bool reuseIndex(const Context& ctx, const std::string& top, const std::string& index, const std::string& head,
                const std::string& keep, const std::string& private_index, const std::string& index_entry);
// A git command on a private index (`env` holds its "GIT_INDEX_FILE="
// entry), with git's split index off for that index alone: under a
// repository's own core.splitIndex every write of it would leave another
// shared index file, as large as the index, in the person's git folder.
Output privateGit(const Context& ctx, const std::string& top, const EnvList& env,
                  std::vector<std::string> args);
// A copy that keeps the source's modification time, so git's check of
// entries changed in the index's own second still holds.
Status copyIndex(const std::string& from, const std::string& to);
// A whole-file copy of mode 0600.
Status copyFile(const std::string& from, const std::string& to);

// HEAD's tree, or the empty tree when there is no commit; the run's error
// when git could not be asked.
Result<std::string> head(const Context& ctx, const std::string& folder);

std::vector<ChangedFile> parseNameStatus(std::string_view out);
Result<std::vector<ChangedFile>> changes(const Context& ctx, const std::string& folder,
                                         const std::string& from, const std::string& to,
                                         const std::vector<std::string>& extra = {});
// `changes` once repoTop of its folder is known (run beside the snapshot
// that gives `to`): repoTop's error is returned as it is.
Result<std::vector<ChangedFile>> changesAt(const Context& ctx, const Result<std::string>& top,
                                           const std::string& from, const std::string& to,
                                           const std::vector<std::string>& extra = {});

struct DiffText {
  std::string text;
  bool truncated = false;
};
// The first kDiffLimit bytes of `text`, with the bytes that are not valid
// UTF-8 dropped, when it is longer.
DiffText cutDiff(std::string text);
Result<DiffText> diffTrees(const Context& ctx, const std::string& folder, const std::string& from,
                           const std::string& to, const std::vector<std::string>& extra = {});
// `diffTrees` once repoTop of its folder is known, as changesAt.
Result<DiffText> diffTreesAt(const Context& ctx, const Result<std::string>& top, const std::string& from,
                             const std::string& to, const std::vector<std::string>& extra = {});

}  // namespace varnel::git
