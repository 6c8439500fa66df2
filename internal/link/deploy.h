// The records of deployments: the hub's `deploy` frame, a job's reported
// status and log chunks, and the `deploy_containers` request's ask and
// answer (the `deploy_logs` ones are in request.h).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/record.h"

namespace varnel::link {

// The deployment to bring back when a job fails after its build.
struct DeployPrevious {
  std::string id;
  std::string commit;
  std::string image_tag;
};
VARNEL_RECORD(DeployPrevious, FIELD(id), FIELD(commit), FIELD(image_tag));

// The data of the hub's `deploy` frame.
struct DeployJob {
  std::string id;
  std::string environment;
  std::string environment_id;
  int64_t number = 0;
  std::string action;  // "deploy", "rollback", ...
  std::string repo_url;
  std::string git_header;
  std::string ref;
  std::string commit;
  std::string kind;  // "compose" or "dockerfile"
  std::string file;
  std::string service;
  int64_t port = 0;
  std::string health_path;
  std::vector<std::string> domains;
  std::map<std::string, std::string> env;
  std::vector<std::string> mask;
  std::string image_tag;
  std::optional<DeployPrevious> previous;
};
VARNEL_RECORD(DeployJob, FIELD(id), FIELD(environment), FIELD_OMIT(environment_id), FIELD_OMIT(number),
              FIELD(action), FIELD(repo_url), FIELD_OMIT(git_header), FIELD(ref), FIELD_OMIT(commit),
              FIELD(kind), FIELD_OMIT(file), FIELD_OMIT(service), FIELD_OMIT(port), FIELD_OMIT(health_path),
              FIELD_OMIT(domains), FIELD_OMIT(env), FIELD_OMIT(mask), FIELD(image_tag), FIELD(previous));

// A job's status as reported: "running", "live" or "failed".
struct DeployStatus {
  std::string status;
  std::string step;
  std::string commit;
  std::string error;
};
VARNEL_RECORD(DeployStatus, FIELD(status), FIELD_OMIT(step), FIELD_OMIT(commit), FIELD_OMIT(error));

// One chunk of a job log, from `offset` bytes on.
struct DeployLog {
  int64_t offset = 0;
  std::string text;
};
VARNEL_RECORD(DeployLog, FIELD(offset), FIELD(text));

struct DeployContainersAsk {
  std::string environment;
};
VARNEL_RECORD(DeployContainersAsk, FIELD(environment));

struct DeployContainer {
  std::string name;
  std::string service;
  std::string state;
  std::string status;
  std::string image;
  std::string cpu;
  std::string memory;
  std::string mem_perc;
};
VARNEL_RECORD(DeployContainer, FIELD(name), FIELD(service), FIELD(state), FIELD(status), FIELD(image),
              FIELD_OMIT(cpu), FIELD_OMIT(memory), FIELD_OMIT(mem_perc));

// Always a list, never null.
struct DeployContainers {
  std::vector<DeployContainer> containers;
};
VARNEL_RECORD(DeployContainers, FIELD(containers));

}  // namespace varnel::link
