// What an idle session costs: a runner fed "start" frames through
// Runner::handle, each thread running the real Claude Code adapter over the
// stand-in `claude` of testing/fakeclaude, which answers the handshake and
// one turn and then waits for more input. Once every thread is idle and the
// after-turn asks are answered, the process's resident memory, threads and
// descriptors: after one session, and after all of them. What each idle
// session costs is the slope between the two (what one more session adds);
// the average over all of them beside the runner alone is printed too. The
// runner's queue workers, which end on their own after Runner::kQueueIdle,
// are not counted as the sessions'.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "bench/proc_status.h"
#include "internal/agent/claude/claude.h"
#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/runner/runner.h"

namespace {

using namespace varnel;
namespace json = boost::json;

constexpr int kSessions = 16;

long descriptors() {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::string controlAnswer() {
  return WriteJson(json::object{{"type", "control_response"},
                                {"response", json::object{{"subtype", "success"},
                                                          {"request_id", "{{request_id}}"},
                                                          {"response", json::object{}}}}});
}

// The stand-in answers the handshake and one message, then reads on.
std::string scenario() {
  json::array steps;
  steps.push_back(json::object{{"when", "\"initialize\""}, {"print", json::array{controlAnswer()}}});
  steps.push_back(json::object{
      {"when", "\"user\""},
      {"print",
       json::array{WriteJson(json::object{
           {"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"total_cost_usd", 0.0}})}}});
  return WriteJson(json::object{{"steps", steps}, {"on_eof", json::object{{"exit", 0}}}});
}

// The real adapter, pointed at the stand-in.
class StandIn : public agent::claude::Runner {
 public:
  explicit StandIn(std::string scenario_file) : scenario_(std::move(scenario_file)) {}
  Result<std::unique_ptr<agent::Session>> Start(const Context& ctx, const agent::StartOptions& o) override {
    agent::StartOptions so = o;
    so.binary = FAKECLAUDE;
    EnvList env = so.env ? *so.env : Environ();
    env.push_back("FAKECLAUDE_SCENARIO=" + scenario_);
    so.env = std::move(env);
    return agent::claude::Runner::Start(ctx, so);
  }

 private:
  std::string scenario_;
};

}  // namespace

int main(int argc, char** argv) {
  // --hold N keeps the idle sessions N seconds more, for a profiler.
  const int hold = argc == 3 && std::string(argv[1]) == "--hold" ? std::atoi(argv[2]) : 0;
  Result<std::string> root = MakePrivateTempDir("session-bench-");
  if (!root) return 1;
  const std::string work = std::filesystem::canonical(*root).string();
  const std::string file = work + "/scenario.json";
  std::ofstream(file) << scenario();

  std::mutex mu;
  std::set<std::string> idle;
  runner::Options o;
  o.UserID = "u1";
  o.Name = "Bench Mac";
  o.Log = Logger::Memory();
  o.Folders = {work};
  o.StatePath = work + "/profile/agent-state.json";
  o.Agents = {{"claude", std::make_shared<StandIn>(file)}};
  o.OnState = [&](const std::string& id, const runner::State& s) {
    std::lock_guard lock(mu);
    if (s.state == "idle") idle.insert(id);
  };
  auto r = runner::Runner::New(std::move(o));

  struct Footprint {
    long rss, threads, fds;
  };
  auto footprint = [&] {
    return Footprint{bench::ProcStatus("VmRSS"), bench::ProcStatus("Threads") - r->queueWorkers(),
                     descriptors()};
  };
  // Starts sessions [from, to) and waits until every one is idle and its
  // after-turn asks, which go out a second after each turn's end, are
  // answered.
  auto startIdle = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::string id = "t" + std::to_string(i);
      const std::string data =
          R"({"turn":"a","provider":"claude","mode":"auto","session_id":"5b0c2d9e-0000-4000-8000-)" +
          fmt::format("{:012}", i) + R"(","text":"hello","folder":")" + work + "\"}";
      r->handle(Context::Background(), runner::Frame{"start", "", id, "u1", RawJson{data}});
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (idle.size() == static_cast<size_t>(to)) break;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return true;
  };

  const Footprint alone = footprint();
  if (!startIdle(0, 1)) {
    std::fprintf(stderr, "session_bench: the first session did not become idle\n");
    return 1;
  }
  const Footprint one = footprint();
  if (!startIdle(1, kSessions)) {
    std::fprintf(stderr, "session_bench: the sessions did not all become idle\n");
    return 1;
  }
  const Footprint all = footprint();
  std::printf("session_bench: %d idle Claude Code sessions (stand-in agent)\n", kSessions);
  std::printf("  runner alone            resident %6.1f MB, %3ld threads, %3ld descriptors\n",
              alone.rss / 1024.0, alone.threads, alone.fds);
  std::printf("  with one session        resident %6.1f MB, %3ld threads, %3ld descriptors\n",
              one.rss / 1024.0, one.threads, one.fds);
  std::printf("  with the sessions       resident %6.1f MB, %3ld threads, %3ld descriptors\n",
              all.rss / 1024.0, all.threads, all.fds);
  // What one more idle session costs: the slope from one session to all of
  // them, without what the first session starts once for every later one
  // (the waiter that all parked pumps share).
  const int more = kSessions - 1;
  std::printf(
      "  each idle session       +%.2f MB, +%.1f threads, +%.1f descriptors   (goal: <= 1 MB, <= 2 threads;"
      " from 1 to %d sessions)\n",
      (all.rss - one.rss) / 1024.0 / more, double(all.threads - one.threads) / more,
      double(all.fds - one.fds) / more, kSessions);
  std::printf(
      "  the first session       +%.2f MB, +%ld threads, +%ld descriptors   (beside the runner alone)\n",
      (one.rss - alone.rss) / 1024.0, one.threads - alone.threads, one.fds - alone.fds);
  std::printf(
      "  all %d, averaged        +%.2f MB, +%.1f threads, +%.1f descriptors   (beside the runner alone)\n",
      kSessions, (all.rss - alone.rss) / 1024.0 / kSessions, double(all.threads - alone.threads) / kSessions,
      double(all.fds - alone.fds) / kSessions);
  std::fflush(stdout);
  if (hold > 0) std::this_thread::sleep_for(std::chrono::seconds(hold));
  r.reset();
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  return 0;
}
