// What the stand-in agent programs share: recording how they were started
// and reading their scripted scenario.
#pragma once

#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "internal/base/json.h"

extern char** environ;

namespace varnel::testing {

// Writes the program's arguments (argv.json) and environment (env.txt)
// into the record folder.
inline void RecordStart(const std::string& record_dir, int argc, char** argv) {
  boost::json::array args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::ofstream(record_dir + "/argv.json") << WriteJson(args) << "\n";
  std::ofstream env(record_dir + "/env.txt");
  for (char** e = environ; *e; ++e) env << *e << "\n";
}

// The scenario named by the variable `var`: empty without one, nothing
// (after saying so on standard error) when it does not read.
inline std::optional<boost::json::object> ReadScenario(const char* var, const char* program) {
  const char* path = std::getenv(var);
  if (!path) return boost::json::object{};
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto v = ParseJson(text);
  if (!v || !v->is_object()) {
    std::fprintf(stderr, "%s: the scenario %s does not read\n", program, path);
    return std::nullopt;
  }
  return v->as_object();
}

}  // namespace varnel::testing
