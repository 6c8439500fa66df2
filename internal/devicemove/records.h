// The records of the handoff as the hub sends and reads them: the
// request's `device_move` and the answers of the seven "device_move_" kinds
// (left and drop answer an empty record).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/record.h"
#include "internal/git/snapshot.h"
#include "internal/link/project.h"
#include "internal/link/records.h"

namespace varnel::devicemove {

using link::Project;
using link::ProjectRepo;

// The request's `device_move`.
struct DeviceMove {
  std::string move_id;
  std::string provider;
  std::string account;
  std::string session_id;
  std::string to_provider;
  std::string to_account;
  std::string to_os;
  std::string to_name;
  // Empty when the request names no project; the encoded form then has no such key.
  std::optional<Project> project;
  std::vector<ProjectRepo> repositories;
  bool one = false;
  // Keyed by repository name, as `branches` is: {"app": ["abc"]}. PackRequest holds a map of the
  // same type, by display name.
  std::map<std::string, std::vector<std::string>> tips;
  std::map<std::string, std::string> branches;
  // Raw bytes in memory and base64 in JSON: {0, 1, 2} travels as "AAEC".
  Bytes key;
  std::string upload;
};
// The order of this list is the order of the keys in the JSON. A FIELD is written even when empty,
// a FIELD_OMIT drops out when empty, zero or false.
VARNEL_RECORD(DeviceMove, FIELD(move_id), FIELD(provider), FIELD_OMIT(account), FIELD_OMIT(session_id),
              FIELD_OMIT(to_provider), FIELD_OMIT(to_account), FIELD_OMIT(to_os), FIELD_OMIT(to_name),
              FIELD_OMIT(project), FIELD_OMIT(repositories), FIELD_OMIT(one), FIELD_OMIT(tips),
              FIELD_OMIT(branches), FIELD_OMIT(key), FIELD_OMIT(upload));

// What the check found in one repository. An empty `refused` is left out, so the key appears only
// with a reason in it.
struct MoveRepoCheck {
  std::string name;
  std::string path;
  std::string branch;
  std::string base;
  std::string remote;
  std::vector<git::ChangedFile> changed;
  int unpushed = 0;
  std::vector<std::string> ignored;
  int ignored_more = 0;
  std::string refused;
};
VARNEL_RECORD(MoveRepoCheck, FIELD(name), FIELD(path), FIELD(branch), FIELD_OMIT(base), FIELD_OMIT(remote),
              FIELD(changed), FIELD(unpushed), FIELD(ignored), FIELD_OMIT(ignored_more), FIELD_OMIT(refused));

// The answer of device_move_check.
struct DeviceMoveCheck {
  std::string os;
  std::string home;
  std::string dir;
  std::vector<MoveRepoCheck> repos;
  std::string conversation;
  std::string why;
  // Has to be 64 bits wide: the cap itself, 2147483648, is one more than a 32-bit int can hold.
  int64_t bytes = 0;
  std::vector<std::string> session_files;
  int session_files_more = 0;
  std::string refused;
};
VARNEL_RECORD(DeviceMoveCheck, FIELD(os), FIELD(home), FIELD(dir), FIELD(repos), FIELD(conversation),
              FIELD_OMIT(why), FIELD(bytes), FIELD_OMIT(session_files), FIELD_OMIT(session_files_more),
              FIELD_OMIT(refused));

struct MoveRepoProbe {
  std::string name;
  // Goes out even when false, while an empty `path` or `clone` does not.
  bool present = false;
  std::string path;
  std::string clone;
  std::string refused;
  bool remote_branch = false;
  std::vector<std::string> tips;
};
VARNEL_RECORD(MoveRepoProbe, FIELD(name), FIELD(present), FIELD_OMIT(path), FIELD_OMIT(clone),
              FIELD_OMIT(refused), FIELD_OMIT(remote_branch), FIELD_OMIT(tips));

// The answer of device_move_probe and device_move_ready.
struct DeviceMoveProbe {
  std::string os;
  std::string home;
  std::vector<MoveRepoProbe> repos;
  bool exact = false;
  // Left out of the JSON when empty, so an answer without a key is valid; kNoKey in pack.h is the
  // message for a pack that got none.
  Bytes key;
  std::string refused;
};
VARNEL_RECORD(DeviceMoveProbe, FIELD(os), FIELD(home), FIELD(repos), FIELD(exact), FIELD_OMIT(key),
              FIELD_OMIT(refused));

// The answer of device_move_pack.
struct DeviceMovePacked {
  int64_t bytes = 0;
  int files = 0;
  std::string conversation;
  // The tests pair "exact" with no `why` and "summary" with one.
  std::string why;
};
VARNEL_RECORD(DeviceMovePacked, FIELD(bytes), FIELD(files), FIELD(conversation), FIELD_OMIT(why));

// The answer of device_move_unpack.
struct DeviceMoveUnpacked {
  std::string work_dir;
  // Stays in the JSON when "", as do `work_dir` and `branch`.
  std::string folder;
  std::string branch;
  std::vector<link::Repo> repos;
  int files = 0;
  std::string conversation;
  std::string why;
};
VARNEL_RECORD(DeviceMoveUnpacked, FIELD(work_dir), FIELD(folder), FIELD(branch), FIELD(repos), FIELD(files),
              FIELD(conversation), FIELD_OMIT(why));

}  // namespace varnel::devicemove
