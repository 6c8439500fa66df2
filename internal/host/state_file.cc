#include "internal/host/state_file.h"

namespace varnel::runner {

std::map<std::string, std::string> ranOnOf(StateFile* state, const std::string& thread_id,
                                           const std::string& dir) {
  std::optional<ProjectSession> p = state != nullptr ? state->project(thread_id) : std::nullopt;
  return ranOn(dir, p && p->repos ? *p->repos : std::map<std::string, std::string>{});
}

}  // namespace varnel::runner
