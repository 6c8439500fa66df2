// The hub's requests on a machine's Claude skills: list, install and
// remove, in the device's skills folder or in one of its Claude accounts'.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/skill/skill.h"

namespace varnel::skill {

// The "skill" sub-record of "skills_install": exactly one of git_url and
// text.
struct SkillInstall {
  std::string git_url;
  std::string name;
  std::string text;
};
VARNEL_RECORD(SkillInstall, FIELD_OMIT(git_url), FIELD_OMIT(name), FIELD_OMIT(text));

// The answer of all three kinds.
struct Skills {
  std::vector<Info> skills;
};
VARNEL_RECORD(Skills, FIELD(skills));

struct SkillsAsk {
  std::string kind;  // "skills_list", "skills_install" or "skills_remove"
  std::string account;
  std::string name;
  std::optional<SkillInstall> skill;
};

struct SkillsAnswer {
  Skills skills;
  std::string error;
  bool not_found = false;
};

struct SkillsPlaces {
  std::string machine;  // the machine's name, for people
  // The skills folder of the account ("" for the device's); "" when there
  // is none.
  std::function<std::string(const std::string& account)> dir;
  GitOptions git;
};

// The device's skills folder: the option when set, else "skills" in the
// configured Claude program's folder, in the first CLAUDE_CONFIG_DIR of
// `env`, or in ~/.claude; "" when none can be named.
std::string DeviceSkillsDir(const std::string& option, const std::string& program_config, const EnvList& env,
                            const std::string& home);

SkillsAnswer SkillsRequest(const Context& ctx, const SkillsAsk& ask, const SkillsPlaces& places);

}  // namespace varnel::skill
