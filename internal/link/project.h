// A hub project and its repositories, as the hub sends them with a project
// start and a handoff.
#pragma once

#include <string>
#include <vector>

#include "internal/base/record.h"

namespace varnel::link {

// One repository of a hub project, as the hub names it.
struct ProjectRepo {
  std::string id;
  std::string name;
  std::string clone_url;
  std::vector<std::string> urls;
  std::string base;  // the base branch chosen on the hub
  std::string path;  // where the person added it from on this machine
};
VARNEL_RECORD(ProjectRepo, FIELD(id), FIELD(name), FIELD_OMIT(clone_url), FIELD_OMIT(urls), FIELD_OMIT(base),
              FIELD_OMIT(path));

struct Project {
  std::string key;
  std::string name;
  std::vector<ProjectRepo> repositories;
  std::string dir;
};
VARNEL_RECORD(Project, FIELD(key), FIELD(name), FIELD(repositories), FIELD_OMIT(dir));

}  // namespace varnel::link
