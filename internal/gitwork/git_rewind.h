// Rewinding a session to the start of an earlier turn: every repository of
// the session is put back to that turn's restore point (or to a copy kept
// at an earlier rewind), the state being left can be kept first, and the
// agent's conversation is told where it goes on.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/base/record.h"
#include "internal/git/snapshot.h"
#include "internal/host/requests.h"

namespace varnel::runner {

class GitWork;

// The request's sub-record "rewind".
struct RewindAsk {
  std::string turn;
  std::string saved;
  std::string save;
  std::string cut;
  std::string provider;
  std::string account;
  std::string session_id;
};
VARNEL_RECORD(RewindAsk, FIELD_OMIT(turn), FIELD_OMIT(saved), FIELD_OMIT(save), FIELD_OMIT(cut),
              FIELD_OMIT(provider), FIELD_OMIT(account), FIELD_OMIT(session_id));

struct RewoundRepo {
  std::string name;
  bool found = false;
  std::vector<git::ChangedFile> files;
};
VARNEL_RECORD(RewoundRepo, FIELD(name), FIELD(found), FIELD(files));

struct Rewound {
  std::vector<RewoundRepo> repos;
  bool cut_found = false;
  std::string at;
};
VARNEL_RECORD(Rewound, FIELD(repos), FIELD_OMIT(cut_found), FIELD_OMIT(at));

// The handlers of "rewind" and "rewind_preview".
Handlers RewindHandlers(GitWork& r);

// Both kinds: `preview` only tells what a rewind would put back.
Response rewindAnswer(GitWork& r, const Context& ctx, const std::string& thread_id,
                      const std::string& work_dir, const RawJson& ask, bool preview);

}  // namespace varnel::runner
