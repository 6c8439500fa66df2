// What reaches this machine's sessions and files from elsewhere through the
// hub, without a handoff: the agent sessions found on disk, listed and read
// for import, and linked calls another of the person's machines makes here
// (commands, file reads and writes). The readers and the calls themselves
// are the libraries sessionimport and linkedcall; these two modules answer
// the hub and keep the calls under way, in memory only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/env.h"
#include "internal/base/error.h"
#include "internal/host/host.h"
#include "internal/host/module.h"
#include "internal/link/records.h"
#include "internal/linkedcall/linkedcall.h"

namespace varnel::runner {

// What the imports are made with, filled by the composition.
struct ImportParts {
  // The home folder of the agents' logins, as a real path.
  std::function<Result<std::string>()> login_home;
  // The Claude Code and the Codex logins of a home folder, in their order.
  std::function<std::vector<link::Account>(const std::string& home)> claude_logins;
  std::function<std::vector<link::Account>(const std::string& home)> codex_logins;
};

// "import_list" and "import_read": the sessions of every Claude Code and
// Codex login folder, newest first, and one of them read, whose folder this
// machine's sessions may then use.
class SessionImports : public Module {
 public:
  SessionImports(Host& host, ImportParts parts) : host_(host), p_(std::move(parts)) {}
  std::string_view name() const override { return "imports"; }
  Handlers handlers() override;

 private:
  Response importRequest(const Ask& a);

  Host& host_;
  const ImportParts p_;
};

// What the linked calls are made with, filled by the composition.
struct LinkedCallParts {
  std::string home;  // the options' home folder; "" for the user's
  EnvList env;       // the runner's environment for child programs
};

// "remote_exec", "remote_read", "remote_write" and "remote_cancel": at most
// kMaxCalls at once.
class LinkedCalls : public Module {
 public:
  LinkedCalls(Host& host, LinkedCallParts parts) : host_(host), p_(std::move(parts)) {}
  std::string_view name() const override { return "linked calls"; }
  Handlers handlers() override;

 private:
  Response remoteRequest(const Context& ctx, const Ask& a);

  Host& host_;
  const LinkedCallParts p_;
  linkedcall::Calls calls_;
};

}  // namespace varnel::runner
