// Agent skills: folders holding a SKILL.md (and its supporting text files)
// that Claude Code reads from a skills folder. This is the one place that
// reads, checks, fetches, writes, lists and removes them. Every folder
// written here carries the marker ".varnel-skill.json", so a skill the
// person put there themselves is never overwritten, and Sync removes only
// what it wrote.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"

namespace varnel::skill {

inline constexpr std::string_view kMarker = ".varnel-skill.json";
inline constexpr std::string_view kMain = "SKILL.md";
inline constexpr size_t kMaxFiles = 200;
inline constexpr size_t kMaxText = 512 * 1024;
inline constexpr size_t kMaxGitFile = 256 * 1024;
inline constexpr Duration kFetchLimit = seconds(90);

struct Skill {
  std::string name;
  std::string description;
  std::string source;                        // the git address; "" for text
  std::map<std::string, std::string> files;  // relative path to text, SKILL.md included
};
VARNEL_RECORD(Skill, FIELD(name), FIELD(description), FIELD_OMIT(source), FIELD(files));

struct Info {
  std::string name;
  std::string description;
  std::string source;
  std::vector<std::string> files;
  std::int64_t bytes = 0;
};
VARNEL_RECORD(Info, FIELD(name), FIELD(description), FIELD(source), FIELD(files), FIELD(bytes));

// Refuses anything but the https address of a public host.
Status CheckURL(std::string_view address);

// How a fetch reaches git; the clone step is replaceable in tests.
struct GitOptions {
  std::string git = "git";
  // Clones `address` bare into `dest` inside `folder`; unset: the real
  // shallow clone.
  std::function<Status(const Context&, const std::string& folder, const std::string& address,
                       const std::string& dest)>
      clone;
};

// The skill of a public git repository: at its root, or the one of
// skills/<name> (`name` picks one when there are several).
Result<Skill> FromGit(const Context& ctx, const std::string& address, const std::string& name,
                      const GitOptions& git = {});
// A skill made of one SKILL.md text; `name` is used when its front matter
// names none.
Result<Skill> FromText(const std::string& text, const std::string& name);

struct Front {
  std::string name;
  std::string description;
};
Front FrontMatter(std::string_view text);

Status Check(const Skill& s);
Info InfoOf(const Skill& s);

Status Write(const std::string& dir, const Skill& s);
// A missing entry is an error for which IsNotExist holds.
Status Remove(const std::string& dir, const std::string& name);
bool IsNotExist(const Error& err);
Result<std::vector<Info>> List(const std::string& dir);
// Makes the folder hold exactly `skills` among the folders marked as
// written here; the failures joined, one per line.
Status Sync(const std::string& dir, const std::vector<Skill>& skills);

bool ValidName(std::string_view name);
bool ValidPath(std::string_view path);

}  // namespace varnel::skill
