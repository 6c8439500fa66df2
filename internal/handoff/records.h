// The records of the module's other requests as the hub sends and reads
// them: raw file uploads and switches. The handoff's own are devicemove's,
// named here as the module uses them.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/record.h"
#include "internal/devicemove/records.h"

namespace varnel::handoff {

using devicemove::DeviceMove;
using devicemove::DeviceMoveCheck;
using devicemove::DeviceMoveProbe;
using devicemove::MoveRepoCheck;
using devicemove::MoveRepoProbe;
using devicemove::Project;
using devicemove::ProjectRepo;

// The request's `raw`: which bytes of a file go up, under which ticket.
struct FileRaw {
  std::string ticket;
  std::string range;
};
VARNEL_RECORD(FileRaw, FIELD(ticket), FIELD_OMIT(range));

// The answer of file_raw.
struct FileRawInfo {
  std::string path;
  int64_t size = 0;
  int64_t start = 0;
  int64_t length = 0;
  bool partial = false;
  bool unsatisfiable = false;
  int64_t mod_time = 0;
};
VARNEL_RECORD(FileRawInfo, FIELD(path), FIELD(size), FIELD(start), FIELD(length), FIELD_OMIT(partial),
              FIELD_OMIT(unsatisfiable), FIELD_OMIT(mod_time));

// The request's `switch`: the session goes on under another login or
// agent.
struct Switch {
  std::string from_provider;
  std::string from_account;
  std::string to_provider;
  std::string to_account;
  std::string session_id;
  bool exact = false;
};
VARNEL_RECORD(Switch, FIELD(from_provider), FIELD_OMIT(from_account), FIELD(to_provider),
              FIELD_OMIT(to_account), FIELD_OMIT(session_id), FIELD_OMIT(exact));

struct Switched {
  bool exact = false;
  std::string why;
};
VARNEL_RECORD(Switched, FIELD(exact), FIELD_OMIT(why));

}  // namespace varnel::handoff
