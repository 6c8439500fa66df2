/*
 * Turns a hub request into calls on the skill functions and folds the outcome into a SkillsAnswer,
 * where a failure is text in error and not a Result. SkillsRequest first asks places.dir for the
 * folder, then acts on kind; a kind other than install or remove is answered as a listing.
 * DeviceSkillsDir picks the device's own folder from settings and environment.
 */
#include "internal/skill/requests.h"

#include <fmt/format.h>

#include "internal/base/reason.h"
#include "internal/base/text.h"

namespace varnel::skill {
namespace {

SkillsAnswer listing(const std::string& dir) {
  Result<std::vector<Info>> all = List(dir);
  if (!all) return SkillsAnswer{.error = fmt::format("The skills in {} could not be read.", dir)};
  return SkillsAnswer{.skills = Skills{std::move(*all)}};
}

}  // namespace

std::string DeviceSkillsDir(const std::string& option, const std::string& program_config, const EnvList& env,
                            const std::string& home) {
  if (!option.empty()) return option;
  if (!program_config.empty()) return program_config + "/skills";
  for (const std::string& e : env) {
    if (EnvName(e) != "CLAUDE_CONFIG_DIR") continue;
    // An empty value does not end the search: with CLAUDE_CONFIG_DIR= followed by
    // CLAUDE_CONFIG_DIR=/e, the first is passed over and the answer is /e/skills.
    std::string value = e.substr(e.find('=') + 1);
    if (!value.empty()) return value + "/skills";
  }
  if (!home.empty()) return home + "/.claude/skills";
  return "";
}

SkillsAnswer SkillsRequest(const Context& ctx, const SkillsAsk& ask, const SkillsPlaces& places) {
  const std::string dir = places.dir ? places.dir(ask.account) : "";
  if (dir.empty()) {
    if (!ask.account.empty())
      return SkillsAnswer{.error =
                              fmt::format("{} has no Claude account {} (a Claude config folder in the home "
                                          "folder). Pick one of its accounts on the Devices page.",
                                          places.machine, ask.account)};
    return SkillsAnswer{.error = "This machine has no Claude skills folder."};
  }
  if (ask.kind == "skills_remove") {
    Status st = Remove(dir, ask.name);
    if (!st) {
      // A missing skill alone sets not_found, so a caller can tell it from a removal that failed.
      if (IsNotExist(st.error()))
        return SkillsAnswer{
            .error = fmt::format("There is no skill called {} on {}.", ask.name, places.machine),
            .not_found = true};
      return SkillsAnswer{.error = firstLine(st.error().message())};
    }
    return listing(dir);
  }
  if (ask.kind == "skills_install") {
    const SkillInstall* in = ask.skill ? &*ask.skill : nullptr;
    // The two empty() results are equal when both fields are given or neither is, so one test
    // refuses both cases.
    if (in == nullptr || in->git_url.empty() == in->text.empty())
      return SkillsAnswer{.error = "Give a git address or SKILL.md text."};
    Result<Skill> got =
        in->git_url.empty() ? FromText(in->text, in->name) : FromGit(ctx, in->git_url, in->name, places.git);
    if (!got) return SkillsAnswer{.error = got.error().message()};
    if (Status st = Write(dir, *got); !st) return SkillsAnswer{.error = firstLine(st.error().message())};
    // Install answers with the new skill alone, while remove answers with the whole remaining
    // list.
    return SkillsAnswer{.skills = Skills{{InfoOf(*got)}}};
  }
  return listing(dir);
}

}  // namespace varnel::skill
