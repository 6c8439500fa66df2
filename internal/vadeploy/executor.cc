// The jobs: once per id, one at a time per environment, through fetch,
// build, start, check and domains, with the fall-back to the deployment
// before when the containers may have changed.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/queue.h"
#include "internal/base/text.h"
#include "internal/git/run.h"
#include "internal/vadeploy/internal.h"

namespace varnel::vadeploy {
namespace fs = std::filesystem;

namespace {

// The error Resume() gives to jobs that had not finished when the process ended.
constexpr char kRestarted[] = "The server's Varnel restarted during this deployment. Deploy again.";

// How a run ended. An empty step means no step is to blame, as with a live deployment.
struct Outcome {
  std::string status;
  std::string step;
  std::string commit;
  std::string error;
  link::DeployStatus record() const {
    return {.status = status, .step = step, .commit = commit, .error = error};
  }
};

bool exists(const std::string& p) {
  struct stat st;
  // lstat does not follow links, so a link counts as existing even when its target is gone.
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::string jobsDir(const Options& o) { return o.Dir + "/jobs"; }
std::string envDir(const Options& o, const std::string& env) { return o.Dir + "/envs/" + env; }

// Until the job is done the record holds its variables and git header, hence the owner-only folder
// and file. The id is used as a file name, which is why Start() turns away ids with a slash.
Status saveState(const Options& o, const JobState& s) {
  TRY(MakeDirs(jobsDir(o), 0700));
  return WriteFileAtomic(jobsDir(o) + "/" + s.job.id + ".json", EncodeJsonIndent(s),
                         {.mode = 0600, .temp_name = TempName::kFixed});
}

Result<JobState> loadState(const Options& o, const std::string& id) {
  const std::string text = TRY(ReadFile(jobsDir(o) + "/" + id + ".json", 64 << 20));
  return DecodeJson<JobState>(text);
}

// A file that is missing, cannot be decoded or lacks the id or image tag counts as no live
// deployment, since without those two there is nothing to fall back to.
std::optional<LiveRecord> liveRecord(const Options& o, const std::string& env) {
  auto text = ReadFile(envDir(o, env) + "/live.json", 1 << 20);
  if (!text) return std::nullopt;
  auto rec = DecodeJson<LiveRecord>(*text);
  if (!rec || rec->id.empty() || rec->image_tag.empty()) return std::nullopt;
  return *rec;
}

// An empty record removes the file, so liveRecord() then finds nothing. Errors are dropped, and
// the job's outcome does not depend on them.
void setLive(const Options& o, const std::string& env, const std::optional<LiveRecord>& rec) {
  const std::string path = envDir(o, env) + "/live.json";
  if (!rec) {
    (void)::unlink(path.c_str());
    return;
  }
  (void)WriteFileAtomic(path, EncodeJson(*rec), {.mode = 0600, .temp_name = TempName::kFixed});
}

// Clears the parts of a job that only a run needs, before its finished record is kept on disk.
void blank(link::DeployJob& job) {
  job.env.clear();
  job.mask.clear();
  job.git_header.clear();
}

// One job's run; lives in its worker.
struct Executor::Job {
  // The executor is reached for its locks, which other jobs share.
  Executor& x;
  const Options& o;
  // A copy of its own, because execute() may replace the previous deployment in it.
  link::DeployJob job;
  LogWriter& log;

  std::string src() const { return envDir(o, job.environment) + "/src"; }

  // git with the job's configuration: the header rides in git's
  // environment, never on its command line.
  Status git(const Context& ctx, const link::DeployJob& j, std::vector<std::string> args) {
    std::vector<std::string> argv = {"git", "-c", "advice.detachedHead=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    EnvList env;
    // A command line can be read by other processes through the process list, so the header is
    // passed as configuration in the environment.
    if (!j.git_header.empty()) env = git::withConfig(Environ(), {{"http.extraHeader", j.git_header}});
    return exec(ctx, src(), log, argv, env);
  }

  // Brings the source folder to the job's commit and returns the hash that is really checked out.
  // fallBack() calls it with an altered job, so it works from the argument j and not from the
  // member.
  Result<std::string> fetch(const Context& ctx, const link::DeployJob& j) {
    // The folder is reused between deployments and later fetches add to it. It must exist before
    // git runs, as git() uses it as the working folder.
    if (!exists(src() + "/.git")) {
      TRY(MakeDirs(src(), 0700));
      TRY(git(ctx, j, {"init", "-q"}));
    }
    // Takes the commit when there is one, else the ref. Only 50 commits of history are fetched,
    // since a build needs just the files.
    if (!git(ctx, j,
             {"fetch", "--depth", "50", "--force", "--end-of-options", j.repo_url,
              j.commit.empty() ? j.ref : j.commit})) {
      return Failf("the code could not be fetched; see the log");
    }
    // git 2.39's checkout takes no --end-of-options: the revision goes
    // before "--", and one that reads as an option is refused.
    const std::string rev = j.commit.empty() ? "FETCH_HEAD" : j.commit;
    if (rev.starts_with("-") || !git(ctx, j, {"checkout", "-q", "-f", rev, "--"})) {
      return Failf("the commit could not be checked out");
    }
    (void)git(ctx, j, {"clean", "-q", "-ffdx"});
    // Asked of git instead of taken from the job, because a job that names only a ref has no
    // commit to report.
    PlainOut head = plain(ctx, {"git", "-C", src(), "rev-parse", "HEAD"});
    TRY(head.st);
    return std::string(TrimSpace(head.out));
  }

  // The end of a job whose running containers were not touched. The message is masked with the
  // log's secrets before it goes into the outcome, which is saved and reported.
  Outcome failedAt(const std::string& step, const std::string& commit, const Error& err) {
    log.line(step + " failed: " + err.message());
    return {.status = "failed", .step = step, .commit = commit, .error = hide(err.message(), log.secrets())};
  }

  // Used from "up" onwards, when the containers may already be changed. It tries to put the
  // previous deployment back and, if there is none, stops the project. The job counts as failed
  // either way; the error text says what became of the earlier one.
  Outcome fallBack(const Context& ctx, const std::string& step, const std::string& commit, const Error& err) {
    Outcome out = failedAt(step, commit, err);
    // The output is saved first, because bringing the old deployment back replaces these
    // containers.
    log.line("its containers' last lines:");
    (void)exec(
        ctx, o.Dir, log,
        dockerArgv(o, {"compose", "-p", "vd-" + job.environment, "logs", "--tail", "100", "--no-color"}));
    if (job.previous && !job.previous->image_tag.empty()) {
      log.line("bringing back the deployment before it (" + job.previous->commit.substr(0, 10) + ")");
      // Only id, commit and image tag are swapped. The variables, kind, file, service and port
      // remain those of the failed job.
      link::DeployJob before = job;
      before.id = job.previous->id;
      before.commit = job.previous->commit;
      before.image_tag = job.previous->image_tag;
      // Goes through the same steps as a deployment but the build: the source is fetched again for
      // its compose file, while the images are expected to be here under the old tag.
      Status back = [&]() -> Status {
        TRY(fetch(ctx, before));
        ComposePlan plan = TRY(prepare(ctx, o, log, before));
        return compose(ctx, o, log, {"up", "-d", "--remove-orphans", "--no-build"}, plan);
      }();
      if (back) {
        log.line("the deployment before is back");
        out.error += "; the one before is back";
      } else {
        out.error += "; bringing back the one before failed: " + hide(back.error().message(), log.secrets());
      }
      return out;
    }
    log.line("no earlier deployment to bring back: stopping this one");
    // Stopping needs just the project's name and its own files, so files() is enough and the
    // compose file is not resolved again.
    if (auto plan = files(o, log, job)) (void)compose(ctx, o, log, {"down", "--remove-orphans"}, *plan);
    // Nothing runs any more, so no later job may take the old record for a deployment to return
    // to.
    setLive(o, job.environment, std::nullopt);
    return out;
  }

  // With a port, waits until the service answers over HTTP; without one, until Compose lists its
  // containers as running. Both loops try at least once, even with a wait of zero, since the
  // deadline is looked at after a failed try.
  Status check(const Context& ctx) {
    const MonoTime deadline = RealClock().Now() + o.HealthWait;
    if (job.port > 0) {
      std::string path = job.health_path;
      // "health" and "/health" both work, and an empty path becomes "/".
      if (!path.starts_with("/")) path = "/" + path;
      const std::string url =
          fmt::format("http://vd-{}-{}:{}{}", job.environment, serviceOf(job), job.port, path);
      log.line("checking " + url);
      for (;;) {
        // Runs inside the Caddy container because the alias is known only on the varnel-edge
        // network. This also tries the way that visitors' requests will take. wget fails on an
        // HTTP error status, so a 500 counts as no answer.
        PlainOut r = plain(
            ctx, dockerArgv(o, {"exec", "varnel-caddy", "wget", "-q", "-T", "3", "-O", "/dev/null", url}));
        if (r.st) {
          log.line("it answers");
          return OkStatus();
        }
        if (RealClock().Now() >= deadline)
          return Failf("{} did not answer in {}", url, FormatDuration(o.HealthWait));
        // Sleep returns false when the context ends, which stops the wait before its deadline.
        if (!RealClock().Sleep(ctx, o.retry_pause)) return Fail(ctx.Err().error());
      }
    }
    auto plan = files(o, log, job);
    for (;;) {
      // The reason given if no listing succeeds before the deadline; a later listing replaces it.
      std::string reason = "its services could not be listed";
      if (plan) {
        std::vector<std::string> a = {"compose", "-p", plan->ProjectName};
        for (const auto& f : plan->ComposeFiles) a.insert(a.end(), {"-f", f});
        // With --all the listing includes containers that have exited, without which a crashed
        // service would merely be absent.
        a.insert(a.end(), {"--env-file", plan->EnvFile, "--project-directory", plan->ProjectDir, "ps",
                           "--all", "--format", "json"});
        PlainOut r = plain(ctx, dockerArgv(o, a), plan->ProjectDir);
        if (r.st) {
          reason = allRunning(r.out);
          if (reason.empty()) {
            log.line("every service runs");
            return OkStatus();
          }
        }
      }
      if (RealClock().Now() >= deadline) return Failf("{}", reason);
      if (!RealClock().Sleep(ctx, o.retry_pause)) return Fail(ctx.Err().error());
    }
  }

  // "" when every row runs or exited cleanly, else the reason.
  static std::string allRunning(std::string_view out) {
    struct Row {
      std::string Service, State;
      int64_t ExitCode = 0;
    };
    std::vector<Row> rows;
    auto add = [&](const boost::json::value& v) {
      const auto* obj = v.if_object();
      if (!obj) return;
      Row r;
      if (auto* s = obj->if_contains("Service"); s && s->is_string()) r.Service = s->get_string();
      if (auto* s = obj->if_contains("State"); s && s->is_string()) r.State = s->get_string();
      if (auto* s = obj->if_contains("ExitCode"); s && s->is_int64()) r.ExitCode = s->get_int64();
      rows.push_back(r);
    };
    std::string_view text = TrimSpace(out);
    boost::system::error_code ec;
    // Compose prints either one array or one object per line, and both feed the same add().
    if (text.starts_with("[")) {
      auto v = boost::json::parse(text, ec);
      if (!ec && v.is_array())
        for (const auto& e : v.get_array()) add(e);
    } else {
      while (!text.empty()) {
        const size_t nl = text.find('\n');
        const std::string_view line = TrimSpace(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        auto v = boost::json::parse(line, ec);
        if (!ec) add(v);
      }
    }
    // Output that could not be parsed also ends here, so it does not pass as success.
    if (rows.empty()) return "no service started";
    for (const auto& r : rows) {
      // A one-off container, such as a migration, is done when it exits with 0. A state like
      // "restarting" gives the reason "worker is restarting", and only the first such row is
      // named.
      const bool fine = r.State == "running" || (r.State == "exited" && r.ExitCode == 0);
      if (!fine) return fmt::format("{} is {}", r.Service, r.State);
    }
    return "";
  }

  // Removes the environment's images except those of this deployment and the one before, which a
  // fall-back would need. It is best effort: without a listing nothing is removed, and an image
  // docker will not remove is passed over.
  void keep(const Context& ctx) {
    std::set<std::string> tags = {job.image_tag};
    if (job.previous) tags.insert(job.previous->image_tag);
    PlainOut list =
        plain(ctx, dockerArgv(o, {"image", "ls", "--filter", "label=varnel.deploy.env=" + job.environment,
                                  "--format", "{{.Repository}}:{{.Tag}}"}));
    if (!list.st) return;
    // The prefix alone would not do: "vd-blog-" also begins the images of an environment called
    // "blog-2". The label filter above tells the two apart, and the prefix spares images with
    // other names.
    const std::string prefix = "vd-" + job.environment + "-";
    std::string_view rest = list.out;
    while (!rest.empty()) {
      const size_t start = rest.find_first_not_of(" \t\r\n");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const size_t end = rest.find_first_of(" \t\r\n");
      const std::string entry(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
      // The last colon starts the tag: "vd-blog-app:3f2a" gives "3f2a". An earlier colon could
      // belong to a registry's port.
      const size_t colon = entry.rfind(':');
      if (colon == std::string::npos || tags.contains(entry.substr(colon + 1)) || !entry.starts_with(prefix))
        continue;
      if (plain(ctx, dockerArgv(o, {"image", "rm", entry})).st) log.line("removed the old image " + entry);
    }
  }

  Outcome execute(const Context& ctx) {
    // Checked before the lock and before any path is built from the name.
    if (!ValidEnvironment(job.environment)) return {.status = "failed", .error = "bad environment name"};
    std::function<void()> unlock = x.lockEnv(job.environment);
    const std::string env_file = envDir(o, job.environment) + "/env";
    // Runs on every return below. The env file goes first and the lock after it, because the next
    // job of this environment may write its own env file as soon as the lock is free.
    struct Leave {
      std::function<void()> unlock;
      std::string env_file;
      ~Leave() {
        (void)::unlink(env_file.c_str());
        unlock();
      }
    } leave{std::move(unlock), env_file};

    // Read under the lock, so it shows what the job before this one left. A record with another
    // environment_id belongs to a different environment of the same name and is ignored.
    if (auto live = liveRecord(o, job.environment);
        live && live->id != job.id && live->environment_id == job.environment_id) {
      // Jobs may get the lock out of order. With #8 live, a deploy of #7 is refused, but a
      // rollback goes on, since going back is its purpose.
      if (job.action == "deploy" && job.number > 0 && job.number < live->number) {
        const std::string msg = fmt::format(
            "A newer deployment (#{}) is live here already; this older one was not started.", live->number);
        log.line(msg);
        return {.status = "failed", .step = "queue", .error = msg};
      }
      // The server's own record replaces what the job came with, as another deployment may have
      // gone live while this one waited.
      job.previous =
          link::DeployPrevious{.id = live->id, .commit = live->commit, .image_tag = live->image_tag};
    }

    reportStatus(ctx, o, job.id, {.status = "running", .step = "fetch"});
    auto commit = fetch(ctx, job);
    if (!commit) return failedAt("fetch", "", commit.error());
    log.line("commit " + *commit);
    reportStatus(ctx, o, job.id, {.status = "running", .step = "build", .commit = *commit});

    auto plan = prepare(ctx, o, log, job);
    // Up to here only files have changed, so a failure needs no fall-back.
    if (!plan) return failedAt("prepare", *commit, plan.error());
    // A rollback builds nothing and starts with --no-build, so each image must still be here.
    // Checking now gives a clear error while the present containers run on.
    if (job.action == "rollback") {
      for (const auto& svc : plan->Services) {
        const std::string image = fmt::format("vd-{}-{}:{}", job.environment, svc, job.image_tag);
        if (!plain(ctx, dockerArgv(o, {"image", "inspect", image})).st) {
          return failedAt(
              "rollback", *commit,
              Errorf("the image {} is gone from this server; deploy that commit again instead", image));
        }
        log.line("image " + image + " is here");
      }
    } else if (auto st = compose(ctx, o, log, {"build"}, *plan); !st) {
      return failedAt("build", *commit, st.error());
    }

    reportStatus(ctx, o, job.id, {.status = "running", .step = "start", .commit = *commit});
    // Must come before "up", because the compose files name varnel-edge as an external network. A
    // failure here has not touched the environment's containers yet.
    if (auto st = ensureEdge(ctx, o, x.edge_mu_, log); !st) return failedAt("start", *commit, st.error());
    if (auto st = compose(ctx, o, log, {"up", "-d", "--remove-orphans", "--no-build"}, *plan); !st) {
      return fallBack(ctx, "start", *commit, st.error());
    }
    reportStatus(ctx, o, job.id, {.status = "running", .step = "check", .commit = *commit});
    if (auto st = check(ctx); !st) return fallBack(ctx, "check", *commit, st.error());
    // The domains are changed only after the check has passed. route() puts the old table back
    // itself if the reload fails, so fallBack() deals with the containers alone.
    if (auto st = route(ctx, o, x.edge_mu_, log, job); !st)
      return fallBack(ctx, "domains", *commit, st.error());
    keep(ctx);
    // Written last, so that only a deployment that passed each step becomes the one later jobs
    // fall back to.
    setLive(o, job.environment,
            LiveRecord{.id = job.id,
                       .environment_id = job.environment_id,
                       .number = job.number,
                       .commit = *commit,
                       .image_tag = job.image_tag});
    log.line("live");
    return {.status = "live", .commit = *commit};
  }
};

namespace {
Options withDefaults(Options o) {
  if (!o.Log) o.Log = Logger::Default();
  return o;
}
}  // namespace

Executor::Executor(Options o) : o_(withDefaults(std::move(o))) {
  // The docker commands run in it from the first one on.
  (void)MakeDirs(o_.Dir, 0700);
}

// The workers use this object's options and locks, so they have to end before its members are
// destroyed.
Executor::~Executor() { workers_.JoinAll(); }

// Left out of the thread-safety analysis: the environment's lock is held
// past the return, until the caller runs the action it gets back.
std::function<void()> Executor::lockEnv(const std::string& env) VARNEL_NO_THREAD_SAFETY_ANALYSIS {
  std::shared_ptr<Mutex> m;
  {
    MutexLock lock(mu_);
    // The first job of an environment creates its lock and later ones share it. The returned
    // action holds a share as well, which keeps the lock alive until it is released.
    auto& slot = env_mu_[env];
    if (!slot) slot = std::make_shared<Mutex>();
    m = slot;
  }
  // Taken after mu_ is released: the wait can last a whole deployment, and with mu_ held it would
  // block Start() and the other environments.
  m->lock();
  return [m]() VARNEL_NO_THREAD_SAFETY_ANALYSIS { m->unlock(); };
}

void Executor::StartData(const Context& ctx, const RawJson& data) {
  auto job = DecodeJson<link::DeployJob>(data.text);
  // Data that does not decode starts nothing.
  if (job) Start(ctx, *job);
}

void Executor::Start(const Context& ctx, const link::DeployJob& job) {
  // The id becomes a file name in the jobs folder, and a slash would lead out of it.
  if (job.id.find('/') != std::string::npos) return;
  {
    MutexLock lock(mu_);
    // insert reports whether the id is new, so of two calls with the same id only one goes on. Ids
    // stay in the set when their job ends.
    if (!running_.insert(job.id).second) return;
  }
  // A record on disk means the id was taken on before, perhaps by an earlier process, so it does
  // not run again.
  if (exists(jobsDir(o_) + "/" + job.id + ".json")) return;
  Status started = workers_.Start([this, ctx, job] {
    // Saved before any work, so that after a restart Resume() finds the job and can report it as
    // failed.
    if (auto st = saveState(o_, {.job = job, .state = "running"}); !st) {
      o_.Log->Error("vadeploy: the job could not be saved", {{"id", job.id}, {"err", st.error()}});
      return;
    }
    LogWriter log(o_, job);
    Latch stop;
    // The log reaches the hub every pump_every while the job runs; without
    // a thread for that, it still goes with the job's end.
    std::thread pump;
    try {
      pump = std::thread([&] {
        for (;;) {
          // Waits for the stop signal for at most pump_every. A timeout sends what the log has
          // gained, while the signal ends the loop at once and not after a full interval.
          ScopedContext tick(WithTimeout(ctx, o_.pump_every));
          if (stop.Wait(tick)) break;
          if (ctx.Done()) break;
          (void)sendLog(ctx, o_, job.id);
        }
      });
    } catch (const std::system_error& e) {
      o_.Log->Error("vadeploy: the job's log is sent at its end only", {{"id", job.id}, {"err", e.what()}});
    }
    Job j{.x = *this, .o = o_, .job = job, .log = log};
    const Outcome out = j.execute(ctx);
    // The order matters: the log is closed, then the sender is stopped and joined, and only then
    // is the record rewritten and sync() called. The thread uses variables of this function, so it
    // must be joined before they go.
    log.close();
    stop.Close();
    if (pump.joinable()) pump.join();
    // The record is read again so that whatever was saved in it during the run is kept. If it
    // cannot be read, a new one is made from the job.
    JobState s = loadState(o_, job.id).value_or(JobState{.job = job});
    blank(s.job);
    s.state = "done";
    s.final = out.record();
    (void)saveState(o_, s);
    sync(ctx, o_, job.id);
  });
  if (!started)
    o_.Log->Error("vadeploy: the job could not start", {{"id", job.id}, {"err", started.error()}});
}

// Called after a restart, takes up the records on disk. A job not marked done lost its worker with
// the old process, so it is closed as failed and not run again. Each readable record, finished or
// not, then goes to sync().
void Executor::Resume(const Context& ctx) {
  // With an error code the listing of a missing folder is simply empty, so a first start has
  // nothing to resume.
  std::error_code ec;
  // The ids are gathered first, as the loop below writes into the folder being listed.
  std::vector<std::string> ids;
  for (const auto& e : fs::directory_iterator(jobsDir(o_), ec)) {
    const std::string name = e.path().filename().string();
    if (!name.ends_with(".json")) continue;
    ids.push_back(name.substr(0, name.size() - 5));
  }
  for (const auto& id : ids) {
    auto s = loadState(o_, id);
    if (!s) continue;
    {
      MutexLock lock(mu_);
      // Marks the id as taken, so a later Start() with it returns at once.
      running_.insert(id);
    }
    if (s->state != "done") {
      s->state = "done";
      blank(s->job);
      s->final = link::DeployStatus{.status = "failed", .error = kRestarted};
      (void)saveState(o_, *s);
    }
    if (Status st = workers_.Start([this, ctx, id] { sync(ctx, o_, id); }); !st) {
      o_.Log->Error("vadeploy: the job could not start", {{"id", id}, {"err", st.error()}});
    }
  }
}

}  // namespace varnel::vadeploy
