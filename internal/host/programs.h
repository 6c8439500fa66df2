// The program record: which program and login each provider's sessions,
// and the small runs that serve them, run on. The account book fills it;
// the turn engine, the helper runs and the machine's requests read it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/host/wire.h"

namespace varnel::runner {

// One resolved agent program.
struct Program {
  std::string binary;          // "" for the adapter's default
  std::string config_dir;      // the login's configuration folder
  bool no_config_dir = false;  // runs on the provider's default login
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string error;  // why it cannot be used, for people; "" when it can
};

// The program record: which program and login a provider runs on. Unset:
// the adapter's default program on the default login.
class Programs {
 public:
  virtual ~Programs() = default;
  virtual Program program(const std::string& provider, const std::string& account) = 0;
  // The program a resumed conversation runs on: a Claude conversation with
  // no account named runs on the login folder that holds its transcript.
  // By default the program as it is.
  virtual Program resumeProgram(Program program, const std::string& provider, const std::string& account,
                                const std::string& session_id) {
    (void)provider, (void)account, (void)session_id;
    return program;
  }
  // The program with a thread's own runtime applied. By default its binary
  // (when it names one), arguments and variables replace the program's.
  virtual Program withRuntime(Program program, const std::string& provider, const link::ProviderRuntime& rt) {
    (void)provider;
    if (!rt.binary.empty()) program.binary = rt.binary;
    program.args = rt.args;
    program.env = rt.env;
    return program;
  }
  // The account a Claude Code session that names none runs on, for its
  // state; "" for other sessions. By default the login folder of the
  // program with no account.
  virtual std::string runsOn(const std::string& provider, const std::string& account,
                             const std::string& session_id, bool resume, const std::string& resume_from) {
    (void)session_id, (void)resume, (void)resume_from;
    return provider == "claude" && account.empty() ? program("claude", "").config_dir : "";
  }
};

}  // namespace varnel::runner
