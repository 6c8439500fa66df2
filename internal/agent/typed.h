// The typed mark: whether a message's text was typed by the person, carried
// on the call's context to the agent. Adapters may treat typed text apart
// from text the system composed (slash commands count only when typed).
#pragma once

#include "internal/base/context.h"

namespace varnel::agent {

// A copy of ctx that carries the typed mark.
Context WithTyped(const Context& ctx);
// Whether ctx carries the typed mark; false when absent.
bool IsTyped(const Context& ctx);

}  // namespace varnel::agent
