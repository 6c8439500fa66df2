// The deploy executor: turns the hub's deployment jobs into running
// containers on this machine. Per job it fetches one commit, builds its
// images with Docker Compose, starts them, checks the chosen service,
// routes the job's domains through the shared Caddy edge and records the
// deployment as live; a failure after the build brings back the one
// before. Each job keeps a state file and a log, and reports its steps, its
// log and its final status through the host's Reporter.
//
// The executor's host makes it, calls Resume once, and hands it jobs and
// the two container questions; varnel-core makes none.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/record.h"
#include "internal/base/workers.h"
#include "internal/link/deploy.h"
#include "internal/link/request.h"

namespace varnel::vadeploy {

// A Reporter's answer when the hub does not know the job's id.
extern const Error ErrNoSuchDeployment;  // "the hub has no such deployment"

// How the host reaches the hub.
class Reporter {
 public:
  virtual ~Reporter() = default;
  // Gives the offset up to which the hub now holds the log.
  virtual Result<int64_t> Log(const Context& ctx, const std::string& id, const link::DeployLog& chunk) = 0;
  virtual varnel::Status Status(const Context& ctx, const std::string& id,
                                const link::DeployStatus& status) = 0;
};

struct Options {
  std::string Dir;                            // holds jobs/, envs/ and edge/
  std::vector<std::string> Docker;            // the program, then fixed arguments
  std::map<std::string, std::string> Labels;  // on every Docker object made
  std::string EdgeHTTP;                       // "80" when empty
  std::string EdgeHTTPS;                      // "443" when empty
  std::string EdgeTLS;                        // "internal": the edge's own authority
  std::string CaddyImage;
  Duration HealthWait{};  // zero: one try
  std::shared_ptr<Reporter> Report;
  std::shared_ptr<Logger> Log;
  // How long the check waits between tries and sync between passes start
  // out; tests shorten them.
  Duration retry_pause = seconds(2);
  Duration sync_first = seconds(1);
  Duration pump_every = seconds(1);
};

// The name rules.
bool ValidEnvironment(std::string_view name);
bool ValidService(std::string_view name);
bool ValidVariable(std::string_view name);
bool ValidDomain(std::string_view name);

// One environment's routing, and the table of them by environment.
struct Site {
  std::vector<std::string> domains;
  std::string upstream;  // vd-<env>-<service>:<port>
  friend bool operator==(const Site&, const Site&) = default;
};
VARNEL_RECORD(Site, FIELD(domains), FIELD(upstream));
using Sites = std::map<std::string, Site>;

// The edge's configuration for a table.
std::string Caddyfile(const Sites& sites, const std::string& tls);

class Executor {
 public:
  explicit Executor(Options o);
  // Waits for every job's worker; their contexts are the callers'.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs the job in a worker of its own, once per id for the life of the
  // folder.
  void Start(const Context& ctx, const link::DeployJob& job);
  // The same for the frame's data; data that does not decode is dropped.
  void StartData(const Context& ctx, const RawJson& data);
  // Closes jobs an earlier process left unfinished and finishes reporting.
  void Resume(const Context& ctx);
  // The environment's containers with their figures.
  Result<std::vector<link::DeployContainer>> Containers(const Context& ctx, const std::string& environment);
  // The last lines of the environment's containers.
  Result<std::string> AppLogs(const Context& ctx, const link::DeployLogsAsk& ask);

  struct Job;
  struct Log;

 private:
  friend struct Job;
  std::function<void()> lockEnv(const std::string& env);

  // Constant after construction.
  const Options o_;

  Mutex mu_;  // guards running_ and env_mu_; held only for lookups
  std::set<std::string> running_ VARNEL_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Mutex>> env_mu_ VARNEL_GUARDED_BY(mu_);
  // The edge's lock, taken inside an environment's lock, never around one.
  Mutex edge_mu_;
  Workers workers_;
};

}  // namespace varnel::vadeploy
