/*
 * Settles a session's title and wanted branch from the namer's answer; closing the latch is left
 * to the caller.
 */
#include "internal/host/naming.h"

#include "internal/base/text.h"

namespace varnel::runner {

void settleNaming(SessionNaming& naming, const std::string& title, const std::string& branch,
                  const std::string& prefix, const std::string& hub_branch) {
  naming.title = title;
  if (branch.empty()) {
    naming.branch = hub_branch;
    return;
  }
  std::string p(TrimSpace(prefix));
  if (p.empty()) p = "varnel";
  // Drops one trailing slash, so "team/" and "fix" give "team/fix".
  if (p.ends_with("/")) p.pop_back();
  naming.branch = p + "/" + branch;
}

}  // namespace varnel::runner
