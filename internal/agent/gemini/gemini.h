// The Gemini CLI adapter: `gemini --acp` as a child, spoken to through the
// ACP client. Registered by the runner under the provider id "gemini".
#pragma once

#include <memory>
#include <string>

#include "internal/agent/acp/acp.h"
#include "internal/agent/contract.h"
#include "internal/base/env.h"

namespace varnel::agent::gemini {

class Runner : public agent::Runner {
 public:
  // Tests shorten the ACP client's limits; the real ones when unset.
  const Clock* clock = nullptr;
  Duration CallLimit{};

  Result<std::unique_ptr<Session>> Start(const Context& ctx, const StartOptions& opts) override;
};

// The Gemini CLI mode id for a session mode.
Result<std::string> modeFor(const Mode& mode);

// The description of a session for the ACP client, with its prepared child.
Result<acp::Spec> spec(const StartOptions& opts);

// The environment of every Gemini CLI child; `home` is its home folder, or
// "" to keep the inherited one.
EnvList Env(EnvList env, const std::string& home);

// Whether Gemini CLI has credentials in that environment.
bool SignedIn(const EnvList& env);

}  // namespace varnel::agent::gemini
