/*
 * Stores the mark as a bool under a key that only these two functions use.
 */
#include "internal/agent/typed.h"

namespace varnel::agent {

namespace {
const ContextKey<bool> kTyped;
}  // namespace

Context WithTyped(const Context& ctx) { return WithValue(ctx, kTyped, true); }

bool IsTyped(const Context& ctx) {
  auto v = Value(ctx, kTyped);
  return v && *v;
}

}  // namespace varnel::agent
