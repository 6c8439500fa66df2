// What the tests of the Codex adapter share: the stand-in app-server of
// testing/fakecodex with a scenario and a record folder, and the frames it
// read.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/env.h"
#include "internal/base/json.h"
#include "testing/support.h"

namespace varnel::agent::codex {

struct FakeServer {
  std::string root = testing::MakeTempDir("codex");
  std::string record = root + "/record";
  std::string scenario = root + "/scenario.json";

  explicit FakeServer(const std::string& text) {
    testing::WriteFile(scenario, text);
    std::filesystem::create_directories(record);
  }

  // The process environment with the stand-in's two variables.
  EnvList env() const {
    EnvList e = Environ();
    e.push_back("FAKECODEX_SCENARIO=" + scenario);
    e.push_back("FAKECODEX_RECORD=" + record);
    return e;
  }

  // Every line the stand-in read, in order.
  std::vector<std::string> read() const {
    std::vector<std::string> out;
    const std::string text = testing::ReadFile(record + "/stdin.jsonl");
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text.substr(start, nl - start));
    }
    return out;
  }

  // The first line read that holds `part`; "" when none does.
  std::string sent(const std::string& part) const {
    for (const auto& l : read()) {
      if (l.find(part) != std::string::npos) return l;
    }
    return "";
  }
};

}  // namespace varnel::agent::codex
