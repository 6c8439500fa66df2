/*
 * Keeps an environment as a flat list of entries, so order and duplicates survive until an edit
 * removes them by name. Lookup and both edits get an entry's name from EnvName and so agree on
 * entries without "=".
 */
#include "internal/base/env.h"

#include <algorithm>
#include <unordered_set>

extern char** environ;

namespace varnel {

EnvList Environ() {
  EnvList out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::string_view EnvName(std::string_view entry) {
  const size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

std::optional<std::string> EnvLookup(const EnvList& env, std::string_view name) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (EnvName(*it) != name) continue;
    // Equal sizes mean the entry has no "=", which reads as an empty value; the substr below would
    // start past its end and throw.
    if (it->size() == name.size()) return std::string();
    return it->substr(name.size() + 1);
  }
  return std::nullopt;
}

EnvList EnvWith(EnvList base, EnvList extra) {
  std::unordered_set<std::string_view> names;
  // These views point into the strings of `extra`, so `base` is filtered before `extra` is sorted
  // and moved from.
  for (const auto& e : extra) names.insert(EnvName(e));
  std::erase_if(base, [&](const std::string& e) { return names.contains(EnvName(e)); });
  std::stable_sort(extra.begin(), extra.end(),
                   [](const std::string& a, const std::string& b) { return EnvName(a) < EnvName(b); });
  base.insert(base.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
  return base;
}

EnvList EnvWithout(EnvList base, const std::vector<std::string>& names) {
  std::unordered_set<std::string_view> drop(names.begin(), names.end());
  std::erase_if(base, [&](const std::string& e) { return drop.contains(EnvName(e)); });
  return base;
}

}  // namespace varnel
