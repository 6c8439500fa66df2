// Where the makers' install scripts of Claude Code, Codex and Antigravity
// are fetched from, and the command that may install a program in their
// place: settings of the runner that the installs read.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::runner {

inline constexpr std::string_view kClaudeScript = "https://claude.ai/install";
inline constexpr std::string_view kCodexScript = "https://chatgpt.com/codex/install";
inline constexpr std::string_view kAntigravityScript = "https://antigravity.google/cli/install";

// Where the makers' install scripts are fetched from, each without its
// ".sh". Settings: an address goes into a shell line, so only plain https
// addresses are taken, by the rule of the other vendor scripts.
struct MakerScripts {
  std::string claude;
  std::string codex;
  std::string antigravity;
};
inline MakerScripts DefaultMakerScripts() {
  return {std::string(kClaudeScript), std::string(kCodexScript), std::string(kAntigravityScript)};
}

// The command line that installs a provider's program in place of its
// maker's script.
using InstallCommandFunc = std::function<std::vector<std::string>(const std::string& provider)>;

}  // namespace varnel::runner
