// Records of the hub link for chief chats, session imports and linked
// calls: the sub-records of their requests and the data of their answers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/record.h"

namespace varnel::link {

// The `chief` of a chief_turn_start's Start: the package to fetch.
struct ChiefCarry {
  std::string path;  // "": nothing to fetch
  int64_t seq = 0;
  std::string sha256;
  int64_t size = 0;
};
VARNEL_RECORD(ChiefCarry, FIELD_OMIT(path), FIELD(seq), FIELD_OMIT(sha256), FIELD_OMIT(size));

// The `chief_pack` of a chief_pack request.
struct ChiefPack {
  std::string path;
  int64_t seq = 0;
  std::string provider;
  std::string account;
  std::string session_id;
};
VARNEL_RECORD(ChiefPack, FIELD(path), FIELD(seq), FIELD(provider), FIELD_OMIT(account), FIELD(session_id));

// The answer's data of chief_pack.
struct ChiefPacked {
  int64_t seq = 0;
  std::string sha256;
  int64_t size = 0;
};
VARNEL_RECORD(ChiefPacked, FIELD(seq), FIELD(sha256), FIELD(size));

// The `chief_worktree` of a chief_worktree request.
struct ChiefWorktreeAsk {
  std::string base;
  std::string repo;
  std::string branch;
};
VARNEL_RECORD(ChiefWorktreeAsk, FIELD(base), FIELD_OMIT(repo), FIELD(branch));

// The answer's data of chief_worktree.
struct ChiefWorktree {
  std::string dir;
  std::string branch;
};
VARNEL_RECORD(ChiefWorktree, FIELD(dir), FIELD(branch));

// The `import` of an import_read request.
struct ImportRef {
  std::string provider;
  std::string account;
  std::string id;
};
VARNEL_RECORD(ImportRef, FIELD(provider), FIELD(account), FIELD(id));

// The `exec` of the four linked-call kinds.
struct RemoteCall {
  std::string call;
  std::string command;            // a shell command line
  std::vector<std::string> argv;  // run without a shell; wins over command
  bool look_only = false;
  std::string dir;
  std::string path;
  std::string content;
  int timeout = 0;  // seconds
};
VARNEL_RECORD(RemoteCall, FIELD(call), FIELD_OMIT(command), FIELD_OMIT(argv), FIELD_OMIT(look_only),
              FIELD_OMIT(dir), FIELD_OMIT(path), FIELD_OMIT(content), FIELD_OMIT(timeout));

// The answer's data of remote_exec.
struct ExecResult {
  std::string output;
  int exit_code = 0;
  bool cut = false;
  bool timed_out = false;
  int64_t millis = 0;
  std::string dir;
};
VARNEL_RECORD(ExecResult, FIELD(output), FIELD(exit_code), FIELD_OMIT(cut), FIELD_OMIT(timed_out),
              FIELD(millis), FIELD_OMIT(dir));

// The answer's data of remote_read and remote_write.
struct RemoteFile {
  std::string path;
  int64_t size = 0;
  std::string content;
  bool binary = false;
};
VARNEL_RECORD(RemoteFile, FIELD(path), FIELD(size), FIELD_OMIT(content), FIELD_OMIT(binary));

}  // namespace varnel::link
