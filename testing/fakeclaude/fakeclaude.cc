// A stand-in for Claude Code's `claude` in stream-JSON mode. It reads the
// scenario named by FAKECLAUDE_SCENARIO and, when FAKECLAUDE_RECORD names a
// folder, records its arguments (argv.json), environment (env.txt), process
// id (pid) and every line it read (stdin.jsonl).
//
// A scenario is a JSON object:
//   {"stderr": "written at start",
//    "steps": [{"when": "text the next awaited input line holds",
//               "print": ["output line", ...],
//               "stderr": "...", "close_stdout": true, "spawn": true,
//               "big_line": 70000000, "crash": true, "exit": 3,
//               "hang": true}, ...],
//    "on_eof": {"print": [...], "stderr": "...", "exit": 0, "hang": true}}
// Steps run in order; one with "when" first reads input lines until one
// holds that text. In printed lines "{{request_id}}" and "{{uuid}}" become
// the awaited line's own request id and uuid. "spawn" starts a child that
// sleeps in the same process group (its pid goes to the file "spawned");
// "hang" stops reading and sleeps for good, ignoring a closed input.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include <boost/json.hpp>

#include "internal/base/json.h"
#include "testing/fake_program.h"

namespace {

std::string record_dir;
std::ofstream stdin_log;

std::string field(const std::string& line, const char* key) {
  auto v = varnel::ParseJson(line);
  if (!v || !v->is_object()) return {};
  const auto* obj = v->if_object();
  auto it = obj->find(key);
  if (it == obj->end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
}

bool readLine(std::string& line) {
  if (!std::getline(std::cin, line)) return false;
  if (stdin_log.is_open()) {
    stdin_log << line << "\n";
    stdin_log.flush();
  }
  return true;
}

[[noreturn]] void hang() {
  for (;;) pause();
}

void act(const boost::json::object& step, const std::string& matched) {
  if (const auto* print = step.if_contains("print")) {
    for (const auto& item : print->as_array()) {
      std::string out(item.as_string());
      replaceAll(out, "{{request_id}}", field(matched, "request_id"));
      replaceAll(out, "{{uuid}}", field(matched, "uuid"));
      std::fwrite(out.data(), 1, out.size(), stdout);
      std::fputc('\n', stdout);
    }
    std::fflush(stdout);
  }
  if (const auto* big = step.if_contains("big_line")) {
    // One line of that many bytes, as a child gone wrong might print.
    std::string chunk(1 << 20, 'x');
    for (int64_t left = big->as_int64(); left > 0; left -= static_cast<int64_t>(chunk.size())) {
      std::fwrite(chunk.data(), 1, std::min<size_t>(chunk.size(), static_cast<size_t>(left)), stdout);
    }
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  if (const auto* err = step.if_contains("stderr")) {
    std::string text(err->as_string());
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
  if (const auto* c = step.if_contains("close_stdout"); c && c->as_bool()) {
    std::fclose(stdout);
  }
  if (const auto* s = step.if_contains("spawn"); s && s->as_bool()) {
    pid_t child = fork();
    if (child == 0) {
      // Leaves the shared pipes so only the group ties it to the session.
      close(0);
      close(1);
      close(2);
      hang();
    }
    if (!record_dir.empty()) std::ofstream(record_dir + "/spawned") << child << "\n";
  }
  if (const auto* c = step.if_contains("crash"); c && c->as_bool()) {
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
  }
  if (const auto* e = step.if_contains("exit")) std::exit(static_cast<int>(e->as_int64()));
  if (const auto* h = step.if_contains("hang"); h && h->as_bool()) hang();
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (const char* dir = std::getenv("FAKECLAUDE_RECORD")) {
    record_dir = dir;
    varnel::testing::RecordStart(record_dir, argc, argv);
    std::ofstream(record_dir + "/pid") << getpid() << "\n";
    stdin_log.open(record_dir + "/stdin.jsonl", std::ios::app);
  }
  std::optional<boost::json::object> read =
      varnel::testing::ReadScenario("FAKECLAUDE_SCENARIO", "fakeclaude");
  if (!read) return 2;
  boost::json::object scenario = std::move(*read);
  if (const auto* err = scenario.if_contains("stderr"))
    std::cerr << std::string(err->as_string()) << std::flush;
  std::string line;
  if (const auto* steps = scenario.if_contains("steps")) {
    for (const auto& s : steps->as_array()) {
      const auto& step = s.as_object();
      std::string matched;
      if (const auto* when = step.if_contains("when")) {
        const std::string want(when->as_string());
        bool found = false;
        while (readLine(line)) {
          if (line.find(want) != std::string::npos) {
            found = true;
            break;
          }
        }
        if (!found) break;
        matched = line;
      }
      act(step, matched);
    }
  }
  while (readLine(line)) {
  }
  if (const auto* eof = scenario.if_contains("on_eof")) act(eof->as_object(), "");
  return 0;
}
