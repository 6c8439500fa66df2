// What the import requests answer, built from the readers: the newest
// sessions of every login, the file of one session, and an answer kept
// within what one frame to the hub may carry.
#pragma once

#include <string>
#include <vector>

#include "internal/base/record.h"
#include "internal/sessionimport/sessionimport.h"

namespace varnel::sessionimport {

// One entry of an import list: a found session and whether its folder
// exists here.
struct ImportSession : Found {
  bool folder_exists = false;
};
VARNEL_RECORD(ImportSession, FIELD(provider), FIELD(account), FIELD(id), FIELD(folder), FIELD_OMIT(title),
              FIELD(first_prompt), FIELD(last_activity), FIELD(folder_exists));

struct ImportList {
  std::vector<ImportSession> sessions;  // never absent
};
VARNEL_RECORD(ImportList, FIELD(sessions));

struct ImportLog {
  std::string folder;
  bool folder_exists = false;
  std::string title;
  std::vector<Item> items;  // oldest first; an empty list rather than absent
  bool truncated = false;
};
VARNEL_RECORD(ImportLog, FIELD(folder), FIELD(folder_exists), FIELD(title), FIELD(items),
              FIELD_OMIT(truncated));

// Sessions in an import list, at most.
inline constexpr size_t kListed = 500;
// An import read's JSON, at most.
inline constexpr size_t kFrameBytes = 10 * 1024 * 1024;

// A login to look in: its provider ("claude" or "codex"), id and folder.
struct Login {
  std::string provider;
  std::string id;
  std::string path;
};

// The newest kListed sessions of all the logins, newest first; equal times
// keep the logins' order, then each login's own.
ImportList listSessions(const std::vector<Login>& logins);

// The file of a session in a login, the newest of its copies; "" when
// there is none.
std::string importFile(const std::string& session_id, const Login& login);

// True only for an absolute path of an existing folder.
bool isDir(const std::string& path);

// Drops the oldest items until the log's JSON fits kFrameBytes, marking it
// truncated; one item is never dropped.
void fitFrame(ImportLog& log, size_t limit = kFrameBytes);

}  // namespace varnel::sessionimport
