// A stand-in for `codex app-server`. It reads the scenario named by
// FAKECODEX_SCENARIO and, when FAKECODEX_RECORD names a folder, records its
// arguments (argv.json), environment (env.txt), and appends its process id
// (pids), the ids of the children it spawned (spawned) and every line it
// read (stdin.jsonl).
//
// A scenario is a JSON object:
//   {"start": STEP,
//    "on": {"<method>": [STEP, ...], ...},
//    "on_answer": [STEP, ...],
//    "on_eof": STEP}
// Each request of a method takes the next STEP of its list (the last one
// repeats); a request of a method not listed gets the result {}. Each
// answer the client sends (to a request of this server) takes the next
// STEP of "on_answer". Notifications are only recorded. A STEP is
//   {"print": ["line", ...],      written before the answer
//    "result": {...} | "error": {"code": 1, "message": "..."},
//    "silent": true,              no answer at all
//    "after": ["line", ...],      written after the answer
//    "stderr": "...", "spawn": true, "exit": 3, "hang": true}
// In printed lines "{{id}}" becomes the request's id as it was written.
// "spawn" starts a child that sleeps in the same process group; "hang"
// stops reading and sleeps for good.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include <boost/json.hpp>

#include "internal/base/json.h"
#include "testing/fake_program.h"

namespace {

std::string record_dir;
std::ofstream stdin_log;

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
}

[[noreturn]] void hang() {
  for (;;) pause();
}

void append(const std::string& file, const std::string& text) {
  if (record_dir.empty()) return;
  std::ofstream(record_dir + "/" + file, std::ios::app) << text << "\n";
}

void lines(const boost::json::object& step, const char* key, const std::string& id) {
  const auto* list = step.if_contains(key);
  if (!list) return;
  for (const auto& item : list->as_array()) {
    std::string out(item.as_string());
    replaceAll(out, "{{id}}", id);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fputc('\n', stdout);
  }
  std::fflush(stdout);
}

// Runs a step; `id` is the raw id of the request it answers, "" for none.
void act(const boost::json::object& step, const std::string& id) {
  lines(step, "print", id);
  const auto* silent = step.if_contains("silent");
  if (!id.empty() && !(silent && silent->as_bool())) {
    std::string answer = "{\"id\":" + id;
    if (const auto* err = step.if_contains("error")) {
      answer += ",\"error\":" + varnel::WriteJson(*err);
    } else if (const auto* res = step.if_contains("result")) {
      answer += ",\"result\":" + varnel::WriteJson(*res);
    } else {
      answer += ",\"result\":{}";
    }
    answer += "}\n";
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    std::fflush(stdout);
  }
  lines(step, "after", id);
  if (const auto* err = step.if_contains("stderr")) {
    std::string text(err->as_string());
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
  if (const auto* s = step.if_contains("spawn"); s && s->as_bool()) {
    pid_t child = fork();
    if (child == 0) {
      // Leaves the shared pipes so only the group ties it to the server.
      close(0);
      close(1);
      close(2);
      hang();
    }
    append("spawned", std::to_string(child));
  }
  if (const auto* e = step.if_contains("exit")) std::exit(static_cast<int>(e->as_int64()));
  if (const auto* h = step.if_contains("hang"); h && h->as_bool()) hang();
}

// The next step of a list; the last one repeats.
const boost::json::object* next(const boost::json::value* list, int& count) {
  if (!list || !list->is_array() || list->as_array().empty()) return nullptr;
  const auto& a = list->as_array();
  size_t i = static_cast<size_t>(count++);
  return &a[i < a.size() ? i : a.size() - 1].as_object();
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (const char* dir = std::getenv("FAKECODEX_RECORD")) {
    record_dir = dir;
    varnel::testing::RecordStart(record_dir, argc, argv);
    append("pids", std::to_string(getpid()));
    stdin_log.open(record_dir + "/stdin.jsonl", std::ios::app);
  }
  std::optional<boost::json::object> read = varnel::testing::ReadScenario("FAKECODEX_SCENARIO", "fakecodex");
  if (!read) return 2;
  boost::json::object scenario = std::move(*read);
  if (const auto* start = scenario.if_contains("start")) act(start->as_object(), "");
  const boost::json::object empty;
  const auto* on = scenario.if_contains("on");
  std::map<std::string, int> counts;
  int answers = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (stdin_log.is_open()) {
      stdin_log << line << "\n";
      stdin_log.flush();
    }
    auto v = varnel::ParseJson(line);
    if (!v || !v->is_object()) continue;
    const auto& msg = v->as_object();
    const auto* id = msg.if_contains("id");
    const auto* method = msg.if_contains("method");
    if (id && method && method->is_string()) {
      const std::string name(method->as_string());
      const boost::json::value* list = on && on->is_object() ? on->as_object().if_contains(name) : nullptr;
      const boost::json::object* step = next(list, counts[name]);
      act(step ? *step : empty, varnel::WriteJson(*id));
    } else if (id && !method) {
      if (const auto* step = next(scenario.if_contains("on_answer"), answers)) act(*step, "");
    }
  }
  if (const auto* eof = scenario.if_contains("on_eof")) act(eof->as_object(), "");
  return 0;
}
