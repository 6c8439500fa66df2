// What an environment runs: its containers with their figures, and their
// recent output.
#include <boost/json.hpp>

#include "internal/base/text.h"
#include "internal/vadeploy/internal.h"

namespace varnel::vadeploy {
namespace json = boost::json;

namespace {

constexpr Duration kContainersLimit = seconds(15);
constexpr Duration kLogsLimit = seconds(30);
// The longest line parsePs() accepts, 1,048,576 bytes.
constexpr size_t kMaxLine = 1 << 20;
constexpr size_t kLogsKept = 65'536;
// A fixed locale keeps the messages in one form. Hints are off because dockerOut() takes the last
// line of standard error as the reason, and a hint printed there would hide it.
const EnvList kOutEnv = {"LC_ALL=C.UTF-8", "DOCKER_CLI_HINTS=false"};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A value's text whatever the case of its key.
std::string field(const json::object& o, std::string_view key) {
  // The key asked for must be in lower case, as only the object's side is lowered: "cpuperc" finds
  // "CPUPerc". The first match that holds a string wins, and a value of another type reads as "",
  // the same as a missing one.
  for (const auto& kv : o) {
    if (lower(kv.key()) == key && kv.value().is_string()) return std::string(kv.value().get_string());
  }
  return "";
}

// Only a value that is not an object fails. Missing fields come out as empty strings.
Result<link::DeployContainer> container(const json::value& v) {
  const json::object* o = v.if_object();
  if (!o) return Failf("a container is not an object");
  return link::DeployContainer{.name = field(*o, "name"),
                               .service = field(*o, "service"),
                               .state = field(*o, "state"),
                               .status = field(*o, "status"),
                               .image = field(*o, "image")};
}

// Standard output of a docker command; its error is the last line of its
// standard error, or the run's error.
Result<std::string> dockerOut(const Context& ctx, const Options& o, const std::vector<std::string>& args) {
  PlainOut r = plain(ctx, dockerArgv(o, args), o.Dir, kOutEnv, seconds(5));
  if (r.st) return r.out;
  std::string_view err = TrimSpace(r.err);
  if (err.empty()) return Fail(r.st.error());
  const size_t nl = err.rfind('\n');
  // Of "warning\nno such service" only "no such service" is kept. Text without a line break is
  // used whole.
  return Fail(Error(std::string(nl == std::string_view::npos ? err : err.substr(nl + 1))));
}

}  // namespace

// Accepts both forms Compose prints: one array, or one object per line. Empty output is an empty
// list and not an error, but a single bad entry fails the whole listing, as a partial one would
// pass for complete.
Result<std::vector<link::DeployContainer>> parsePs(std::string_view out) {
  std::vector<link::DeployContainer> list;
  std::string_view text = TrimSpace(out);
  if (text.empty()) return list;
  boost::system::error_code ec;
  if (text.starts_with("[")) {
    json::value v = json::parse(text, ec);
    if (ec) return Failf("the listing could not be read: {}", ec.message());
    if (!v.is_array()) return Failf("the listing could not be read: not a list");
    for (const auto& c : v.get_array()) list.push_back(TRY(container(c)));
    return list;
  }
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // On the last line nl is npos and substr takes all that is left; the next statement then
    // empties the text, which ends the loop.
    std::string_view line = TrimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    if (line.size() > kMaxLine) return Failf("the listing could not be read: a line is too long");
    json::value v = json::parse(line, ec);
    if (ec) return Failf("the listing could not be read: {}", ec.message());
    list.push_back(TRY(container(v)));
  }
  return list;
}

// Fills in the figures of containers already in the list, matched by name. Lines that do not
// parse, blank ones among them, are skipped, and a container without a line stays as it was.
void addStats(std::vector<link::DeployContainer>& list, std::string_view out) {
  while (!out.empty()) {
    const size_t nl = out.find('\n');
    std::string_view line = TrimSpace(out.substr(0, nl));
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    boost::system::error_code ec;
    json::value v = json::parse(line, ec);
    if (ec || !v.is_object()) continue;
    const json::object& o = v.get_object();
    const std::string name = field(o, "name");
    for (auto& c : list) {
      if (c.name != name) continue;
      c.cpu = field(o, "cpuperc");
      c.memory = field(o, "memusage");
      c.mem_perc = field(o, "memperc");
    }
  }
}

Result<std::vector<link::DeployContainer>> Executor::Containers(const Context& ctx, const std::string& env) {
  // The name becomes part of a project name on the command line, so it is checked first.
  if (!ValidEnvironment(env)) return Failf("bad environment name");
  // One limit of 15 seconds covers both docker commands, so a slow listing leaves less time for
  // the figures.
  ScopedContext limited(WithTimeout(ctx, kContainersLimit));
  const std::string out =
      TRY(dockerOut(limited, o_, {"compose", "-p", "vd-" + env, "ps", "-a", "--format", "json"}));
  std::vector<link::DeployContainer> list = TRY(parsePs(out));
  std::vector<std::string> running;
  for (const auto& c : list)
    if (c.state == "running") running.push_back(c.name);
  // Without names, docker stats would report on every running container of the server, not just
  // this environment's.
  if (!running.empty()) {
    std::vector<std::string> args = {"stats", "--no-stream", "--format", "{{json .}}"};
    args.insert(args.end(), running.begin(), running.end());
    // The figures are extra: if they cannot be had, the list is still returned without them.
    if (auto stats = dockerOut(limited, o_, args)) addStats(list, *stats);
  }
  return list;
}

Result<std::string> Executor::AppLogs(const Context& ctx, const link::DeployLogsAsk& ask) {
  if (!ValidEnvironment(ask.environment)) return Failf("bad environment name");
  // An empty service is allowed and means the logs of all of the environment's services.
  if (!ask.service.empty() && !ValidService(ask.service)) return Failf("bad service name");
  // 0 or a negative count becomes 1, and 5000 becomes 1000.
  const int lines = std::clamp(ask.lines, 1, 1000);
  std::vector<std::string> args = {"compose",      "-p",     "vd-" + ask.environment, "logs", "--no-color",
                                   "--timestamps", "--tail", std::to_string(lines)};
  if (!ask.service.empty()) args.push_back(ask.service);
  ScopedContext limited(WithTimeout(ctx, kLogsLimit));
  // Both streams in one buffer, in the order they arrive.
  ProcessOptions po{.argv = {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh"},
                    .env = EnvWith(Environ(), kOutEnv),
                    .dir = o_.Dir,
                    .pipe_stdout = true,
                    .wait_delay = seconds(5)};
  // The arguments follow "sh", which the shell takes as $0, so they arrive as "$@" one by one and
  // are not parsed as shell text. The exec replaces the shell with docker, so no shell process
  // stays in between.
  for (const auto& a : dockerArgv(o_, args)) po.argv.push_back(a);
  auto run = Run(limited, std::move(po));
  if (!run) return Failf("the containers' logs could not be read: {}", run.error().message());
  std::string text = std::move(run->out);
  // The newest output is at the end, so the front is dropped: of 70,000 bytes the first 4,464 go.
  // The first line kept may therefore start in its middle.
  if (text.size() > kLogsKept) text.erase(0, text.size() - kLogsKept);
  // A failed command that printed something still returns its text, because standard error is
  // mixed in and carries docker's own reason. Only a silent failure becomes an error.
  if (run->status.Ok() || !text.empty()) return text;
  return Failf("the containers' logs could not be read: {}", run->status.String());
}

}  // namespace varnel::vadeploy
