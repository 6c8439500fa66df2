// The executor's parts that its files share: the job's state file and live
// record, the job log, the three manners of running commands, the compose
// plan, and the edge.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/env.h"
#include "internal/base/fd.h"
#include "internal/base/process.h"
#include "internal/vadeploy/vadeploy.h"

namespace varnel::vadeploy {

// ---- files ----

struct JobState {
  link::DeployJob job;
  std::string state;  // "running" or "done"
  std::optional<link::DeployStatus> final;
  int64_t sent = 0;
  bool synced = false;
};
VARNEL_RECORD(JobState, FIELD(job), FIELD(state), FIELD(final), FIELD(sent), FIELD(synced));

struct LiveRecord {
  std::string id;
  std::string environment_id;
  int64_t number = 0;
  std::string commit;
  std::string image_tag;
};
VARNEL_RECORD(LiveRecord, FIELD(id), FIELD_OMIT(environment_id), FIELD(number), FIELD(commit),
              FIELD(image_tag));

std::string jobsDir(const Options& o);
std::string envDir(const Options& o, const std::string& env);
Status saveState(const Options& o, const JobState& s);
Result<JobState> loadState(const Options& o, const std::string& id);
std::optional<LiveRecord> liveRecord(const Options& o, const std::string& env);
void setLive(const Options& o, const std::string& env, const std::optional<LiveRecord>& rec);
// The job without its env, mask and git header.
void blank(link::DeployJob& job);

// ---- the job log ----

// Every occurrence of each secret (longest first) replaced by "***".
std::string hide(std::string_view text, const std::vector<std::string>& secrets);
// The mask values longer than 3 bytes, longest first.
std::vector<std::string> secretsOf(const link::DeployJob& job);

class LogWriter {
 public:
  LogWriter(const Options& o, const link::DeployJob& job);
  // Writes the bytes with the secrets hidden.
  Status Write(std::string_view data);
  // An executor's line: "HH:MM:SS text\n".
  void line(std::string_view text);
  void close();
  const std::vector<std::string>& secrets() const { return secrets_; }

 private:
  Mutex mu_;
  UniqueFd f_ VARNEL_GUARDED_BY(mu_);
  const std::vector<std::string> secrets_;
};

// The arguments as the log shows them.
std::vector<std::string> redactArgs(const std::vector<std::string>& args);
// The bytes of a chunk that may go now; a final one goes whole.
std::string_view whole(std::string_view chunk, bool final);
// Every byte that is no part of a valid UTF-8 character, and NUL, as "?".
std::string printable(std::string_view chunk);

// The logged manner: the command line to the log, its output into it.
Status exec(const Context& ctx, const std::string& dir, LogWriter& log, const std::vector<std::string>& argv,
            const EnvList& extra_env = {});
// The docker prefix followed by `args`.
std::vector<std::string> dockerArgv(const Options& o, const std::vector<std::string>& args);
// The quiet manner: only success counts.
bool quiet(const Context& ctx, const Options& o, const std::vector<std::string>& args);
// The plain manner: standard output, or the run's error (a non-zero exit
// included).
struct PlainOut {
  Status st;
  std::string out;
  std::string err;
};
PlainOut plain(const Context& ctx, const std::vector<std::string>& argv, const std::string& dir = "",
               const EnvList& extra_env = {}, Duration wait = seconds(10));

// ---- reporting ----

Status sendLog(const Context& ctx, const Options& o, const std::string& id);
void sync(const Context& ctx, const Options& o, const std::string& id);
void reportStatus(const Context& ctx, const Options& o, const std::string& id, const link::DeployStatus& s);

// ---- compose ----

struct ComposePlan {
  std::string ProjectName;
  std::string ProjectDir;
  std::vector<std::string> ComposeFiles;
  std::string EnvFile;
  std::vector<std::string> Services;
  std::string Tag;
};

Result<std::string> envFileBody(const std::map<std::string, std::string>& vars);
Result<std::string> inside(const std::string& folder, const std::string& path);
std::map<std::string, std::string> deploymentLabels(const Options& o, const link::DeployJob& job);
// The override text and the built services.
Result<std::pair<std::string, std::vector<std::string>>> override(
    const boost::json::object& services, const std::map<std::string, std::string>& labels,
    const link::DeployJob& job);
Result<std::string> dockerfileCompose(const std::string& env_file,
                                      const std::map<std::string, std::string>& labels,
                                      const link::DeployJob& job);
Result<ComposePlan> files(const Options& o, LogWriter& log, const link::DeployJob& job);
Result<ComposePlan> prepare(const Context& ctx, const Options& o, LogWriter& log, const link::DeployJob& job);
Status compose(const Context& ctx, const Options& o, LogWriter& log, const std::vector<std::string>& args,
               const ComposePlan& plan);
// JSON indented by two spaces, keys in byte order, no line feed at the end.
std::string sortedJson(const boost::json::value& v);

// ---- edge ----

Sites readSites(const Options& o);
Status writeSites(const Options& o, const Sites& sites);
Status writeCaddyfile(const Options& o, const Sites& sites);
std::vector<std::string> labelArgs(const Options& o);
// The service that takes a job's traffic.
std::string serviceOf(const link::DeployJob& job);

}  // namespace varnel::vadeploy

namespace varnel::vadeploy {
Result<std::vector<link::DeployContainer>> parsePs(std::string_view out);
void addStats(std::vector<link::DeployContainer>& list, std::string_view out);
Status ensureEdge(const Context& ctx, const Options& o, Mutex& edge_mu, LogWriter& log);
Status route(const Context& ctx, const Options& o, Mutex& edge_mu, LogWriter& log,
             const link::DeployJob& job);
}  // namespace varnel::vadeploy
