/*
 * Vets what goes onto an agent's command line and edits the environment list the agent starts
 * with. The two checks stop at the first broken rule and return it as a message; success is
 * OkStatus. The environment functions take a list, leave the splitting and matching of names to
 * the shared Env helpers, and hand back a new list or value. No state is kept between calls.
 */
#include "internal/agent/launch.h"
#include "internal/base/text.h"

#include <algorithm>

namespace varnel::agent {
namespace {

// 786433 as "786,433".
std::string grouped(size_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever a multiple of three digits is left, which for 786433 is at i = 3.
    // The i > 0 test keeps 786 from becoming ",786".
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string baseName(std::string_view program) {
  std::string p(program);
  std::replace(p.begin(), p.end(), '\\', '/');
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  // A lone "/" is returned whole, since cutting after its slash would leave nothing.
  return slash == std::string::npos || p.size() == 1 ? p : p.substr(slash + 1);
}

bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Decoded rather than scanned by byte: "À" is C3 80, and its second byte alone would fall in
    // the 0x7F to 0x9F range.
    const Rune r = DecodeRune(s.substr(i));
    i += r.width;
    if (IsBadByte(r)) continue;  // not a character, so not a control one
    if (r.value <= 0x1F || (r.value >= 0x7F && r.value <= 0x9F)) return true;
  }
  return false;
}

}  // namespace

Status CheckCommandLine(std::string_view /*os*/, std::string_view program,
                        const std::vector<std::string>& args) {
  size_t total = 0;
  for (const std::string& a : args) total += a.size() + 1;
  // An empty list totals 0 and returns here, so args[0] exists below.
  if (total <= kMaxCommandLine) return OkStatus();

  size_t longest = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].size() > args[longest].size()) longest = i;
  }
  std::string name;
  // A value is named by the switch before it, so {"-p", text} blames -p and not a bare position.
  if (longest > 0 && args[longest - 1].starts_with("-")) {
    name = args[longest - 1];
  } else if (args[longest].starts_with("-")) {
    name = args[longest];
  } else {
    name = "argument " + std::to_string(longest + 1);
  }
  return Failf("the command to start {} is too long ({} characters): {} takes {} of them", baseName(program),
               grouped(total), name, grouped(args[longest].size()));
}

Status CheckLaunchArgs(const std::vector<std::string>& extra, const std::vector<std::string>& reserved) {
  if (extra.size() > kMaxLaunchArgs) return Failf("at most {} launch arguments", kMaxLaunchArgs);
  for (const std::string& arg : extra) {
    if (arg.size() > kMaxLaunchArg)
      return Failf("a launch argument can be at most {} characters", kMaxLaunchArg);
    if (hasControl(arg)) return Failf("launch arguments cannot hold control characters");
    // The name ends at the first "=", so --model=opus is tested as --model, while --models remains
    // a different name.
    std::string_view name = EnvName(arg);
    if (name.starts_with("--permission-") || name.starts_with("--dangerously-")) {
      return Failf("Varnel sets {} itself: it follows the session's mode", name);
    }
    if (std::find(reserved.begin(), reserved.end(), name) != reserved.end()) {
      return Failf("Varnel sets {} itself", name);
    }
  }
  return OkStatus();
}

EnvList WithExtraEnv(EnvList env, const std::map<std::string, std::string>& extras) {
  if (extras.empty()) return env;
  EnvList add;
  add.reserve(extras.size());
  // std::map keeps the names in ascending byte order.
  for (const auto& [name, value] : extras) add.push_back(name + "=" + value);
  return EnvWith(std::move(env), std::move(add));
}

EnvList withoutVars(EnvList env, const std::vector<std::string>& names) {
  return EnvWithout(std::move(env), names);
}

std::string envValue(const EnvList& env, std::string_view name) { return EnvLookup(env, name).value_or(""); }

}  // namespace varnel::agent
