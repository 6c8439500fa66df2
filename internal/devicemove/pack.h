// Packing on the sending device: per repository a bundle of exactly the
// commits the receiving device lacks and the staged changes as a binary
// patch (both in a private spool folder), then the package written as one
// stream (tar in gzip in the sealed stream) straight into the parts that go
// up to the hub, files copied from disk as they are read.
//
// The runner gives what it knows (the shape of the session, each
// repository's check, the session files, the conversation) and these
// functions do the rest; nothing here stops a session or takes a lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/devicemove/conversation.h"
#include "internal/devicemove/hub.h"
#include "internal/devicemove/package.h"
#include "internal/devicemove/records.h"
#include "internal/devicemove/stream.h"

namespace varnel::devicemove {

// A private working folder for one pack or unpack, removed with everything
// in it when the object goes: `<clone root>/.varnel-handoff/h-<random>`,
// else `varnel-handoff-<random>` in the temporary folder.
class Spool {
 public:
  Spool(Spool&& other) noexcept : dir_(std::exchange(other.dir_, "")) {}
  Spool& operator=(Spool&&) = delete;
  ~Spool();
  const std::string& dir() const { return dir_; }

 private:
  friend Result<Spool> spoolDir(const std::string& clone_root);
  explicit Spool(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};
Result<Spool> spoolDir(const std::string& clone_root);

// Removes a folder and everything in it, never following a link; best
// effort.
void removeAll(const std::string& path);

// One repository as the check saw it (the runner's repoCheck, run again
// for the pack, found nothing to refuse).
struct RepoFacts {
  std::string name;     // the project's name for it; "" for a folder session
  std::string display;  // its display name, in messages and the hub's tips
  std::string top;      // its checkout folder
  std::string base;
  std::string branch;  // "" on a detached HEAD
  std::string remote;  // origin's cleaned address
  std::vector<std::string> files;
  std::vector<std::string> deleted;
  int changed = 0;  // git status entries
};

// The files that travel of a checkout: changed against HEAD (staged or
// not) and untracked ones not ignored, regular files and links only; and
// the deleted ones, also those that vanished since git listed them.
struct WorkFiles {
  std::vector<std::string> files;
  std::vector<std::string> deleted;
};
Result<WorkFiles> workFiles(const Context& ctx, const std::string& top);

// Reads HEAD, fetches origin (120 s, its outcome ignored), keeps the hub's
// tips that name commits here, bundles `HEAD --not <tips>` into the spool
// when that holds any commit, and writes the staged patch. A malformed tip
// refuses the pack before anything is written.
Result<manifestRepo> packRepo(const Context& ctx, size_t i, const RepoFacts& repo,
                              const std::vector<std::string>& tips, const std::string& spool);

// A session file: its path relative to the session folder and its full
// path.
struct SessionFile {
  std::string rel;
  std::string abs;
};

// Everything the package holds, as names and where to read them.
struct Package {
  manifest man;
  std::string spool;
  std::vector<SessionFile> root;
  std::string agent_home;  // where `man.conversation` names are read
};

struct Sized {
  int64_t size = 0;
  std::string largest;  // "" when nothing counted
};
Sized packedSize(const Package& pkg);

// Writes the package sealed to `key` for `move_id` into `out` and closes
// every layer, `out` last. Any error ends it at once, unchanged.
Status writeStream(Sink& out, std::string_view key, std::string_view move_id, const Package& pkg,
                   const KeySource& ephemeral = NewKey);

// What the runner hands a pack, beyond the session's shape.
struct PackRequest {
  std::string move_id;
  std::string key;  // the receiving device's public key
  std::string upload;
  std::string to_name;
  std::string provider;  // the move's, for a conversation that travels
  std::string session_id;
  std::map<std::string, std::vector<std::string>> tips;  // by display name
  manifest man;  // version, from_os, from_home, from_dir, session and sub set
  std::vector<RepoFacts> repos;
  std::vector<SessionFile> root;
  ConversationFiles conversation;
  std::string clone_root;  // where the spool goes
};

// The pack's steps from the spool on: the repositories, the conversation,
// the cap, the progress line and the stream. Errors read as the hub shows
// them: a refusal of the hub's as it came, anything while streaming as
// "The session could not be sent: <first line>".
Result<DeviceMovePacked> packSession(const Context& ctx, const PackRequest& req, const Hub& hub,
                                     const std::function<void(const std::string&)>& progress,
                                     const Clock& clock = RealClock(), const KeySource& ephemeral = NewKey);

inline constexpr std::string_view kNoKey = "The other device sent no key, so nothing was sent.";

}  // namespace varnel::devicemove
