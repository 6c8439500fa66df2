// Renaming a session's temporary branch once the session is named, in
// place, inside the running session's worktree: the branch and the
// worktree's HEAD move together through prepared ref transactions, so an
// agent using git there meanwhile never sees a HEAD on a missing branch.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/process.h"

namespace varnel::git {

// Wrapped by every refusal, so a caller tells a refusal from a failed try.
extern const Error kKeepsName;

// One open `git update-ref --no-deref --stdin`.
class RefTx {
 public:
  // Sends the lines, then waits for git's "<command>: ok".
  Status say(const std::string& command, const std::vector<std::string>& lines);
  // Sends "commit" or "abort", waits for its confirmation, then closes.
  Status end(const std::string& how);
  // Closes git's input and waits for it; the error names update-ref
  // --stdin with git's own words.
  Status close(std::optional<Error> failure = std::nullopt);
  ~RefTx();

  explicit RefTx(std::unique_ptr<Process> p) : proc_(std::move(p)) {}
  RefTx(const RefTx&) = delete;
  RefTx& operator=(const RefTx&) = delete;

 private:
  Result<std::string> readLine();
  std::unique_ptr<Process> proc_;
  std::string buf_;
  bool closed_ = false;
};

// Starts a transaction in `folder` (with "--git-dir=<git_dir>" when given)
// and returns it once git prepared the lines.
Result<std::unique_ptr<RefTx>> prepareRefs(const Context& ctx, const std::string& folder,
                                           const std::string& git_dir, const std::vector<std::string>& lines);

// True when the branch was pushed or has a remote set; the run's error when
// git could not be asked.
Result<bool> pushed(const Context& ctx, const std::string& folder, const std::string& branch);
// Moves the branch and the worktree's HEAD together, with git's
// symref-update where git knows it, else the older path.
Status moveBranch(const Context& ctx, const std::string& dir, const std::string& old_name,
                  const std::string& new_name);
Status moveBranchOlderGit(const Context& ctx, const std::string& dir, const std::string& old_name,
                          const std::string& new_name, const std::string& common_dir);
// Renames the worktree's `current` branch to `wanted` (or the first free
// "wanted-N"); the name now in use.
Result<std::string> renameBranch(const Context& ctx, const std::string& dir, const std::string& current,
                                 const std::string& wanted, const Clock& clock = RealClock());

}  // namespace varnel::git
