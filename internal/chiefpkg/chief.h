// A chief chat's conversation on this machine: placing a package that came
// from the hub, and packing the local conversation for the hub. These take
// what the runner knows through devicemove's ConversationHost, so the
// request handlers only fetch, upload and answer.
//
// Placing checks everything and rewrites every transcript in memory before
// the old copy goes and the first file is written, so a hostile package or a
// wrong digest places and removes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/devicemove/conversation.h"

namespace varnel::chiefpkg {

// Where packages live on the hub: this prefix and 48 hexadecimal digits.
inline constexpr std::string_view kPackagePrefix = "/api/v1/machine-chief/";
// A download may be this large; a larger body is refused.
inline constexpr uint64_t kMaxDownload = 256ull << 20;
// The conversation files packed, summed, and the package made of them.
inline constexpr uint64_t kMaxFilesBytes = 512ull << 20;
inline constexpr uint64_t kMaxPackage = 256ull << 20;
// The cap placing passes to Unpack.
inline constexpr uint64_t kUnpackCap = 512ull << 20;
// Written files go first to their name with this suffix, then renamed.
inline constexpr std::string_view kTempSuffix = ".varnel-tmp";

inline constexpr std::string_view kTooLargeToKeep = "The conversation is larger than Varnel keeps.";

// The full address of a package path: the hub address without its trailing
// "/" and the path; an error unless the path is of the package form.
Result<std::string> chiefPath(std::string_view hub_url, std::string_view path);

// The rules of a job worktree's names.
bool jobBranchOK(std::string_view branch);  // "chief/" and a name
bool baseBranchOK(std::string_view base);
bool repoNameOK(std::string_view repo);

// The clone a job worktree is made in: the chat folder's repository `repo`,
// or without one the chat folder itself or its one repository. Errors are
// sentences for the person.
Result<std::string> chiefClone(const std::string& chat_dir, const std::string& repo);

// The folder of a new job worktree of the thread (short id `short_id`) on
// `branch`: under the chat folder's ".sessions", free, its parents made.
Result<std::string> jobDir(const std::string& chat_dir, const std::string& short_id,
                           const std::string& branch);

struct Placed {
  bool placed = false;
  std::string problem;  // a lower-case phrase; empty when none
};

// Places a package for the session (provider, account, session id) working
// in `work_dir`; `digest` (lower-case hexadecimal SHA-256) is checked when
// given.
Placed placeChiefPackage(const devicemove::ConversationHost& host, std::string_view package,
                         std::string_view digest, const std::string& work_dir, const std::string& provider,
                         const std::string& account, const std::string& session_id);

// Removes this machine's copy of one conversation from the agent's folder.
void dropConversation(const std::string& provider, const std::string& agent_dir,
                      const std::string& session_id);

// A JSON Lines file as it is sent: cut after its last newline, so a line
// being written is left out.
std::string_view cutAfterLastNewline(std::string_view data);

struct Packed {
  std::string package;
  std::string sha256;  // lower-case hexadecimal
};

// The package of the session's conversation, as it is uploaded. Errors are
// sentences for the person.
Result<Packed> packChief(const devicemove::ConversationHost& host, const std::string& provider,
                         const std::string& account, const std::string& session_id,
                         const std::string& from_dir);

}  // namespace varnel::chiefpkg
