// Stand-in for the simulator screen program. Started as `simview
// <developer folder> <UDID>`, it reads the scenario named by
// FAKESIMVIEW_SCENARIO (JSON):
//   "mode": "ready" (the default), "never" (never says ready), "exit" (says
//       "problem" and exits 1 before ready), "endout" (says ready, then
//       closes its output and exits), "ignoreeof" (stays after its input
//       ends), "flood" (says ready, writes "count" J frames of "bytes"
//       bytes, then exits);
//   "problem": the line "exit" says; "width", "height": the screen size;
//   "annexb": a file of H.264 in Annex B form cut into K and D frames when
//       video starts; "repeat": how many times it is sent then (1);
//   "record": a folder where argv.json and commands.txt (one line each) go;
//   "ax": the answers to "ax" in turn, each a JSON text, the last one
//       repeated (a Maps answer without elements when absent).
// "frame" writes a J frame whose data is "jpeg-<n>"; "ax" writes an A
// frame; everything read is recorded before it is answered.
#include <unistd.h>

#include <algorithm>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/fake_program.h"

namespace {

int64_t num(const boost::json::object& o, const char* key, int64_t def) {
  const auto* v = o.if_contains(key);
  return v && v->is_int64() ? v->as_int64() : def;
}

std::string str(const boost::json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

void put32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

bool writeAll(int fd, const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    ssize_t w = ::write(fd, s.data() + at, s.size() - at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    at += static_cast<size_t>(w);
  }
  return true;
}

bool frame(char kind, uint32_t w, uint32_t h, const std::string& data) {
  std::string out;
  out.reserve(16 + data.size());
  put32(out, static_cast<uint32_t>(data.size()));
  put32(out, kind == 'A' ? 0 : w);
  put32(out, kind == 'A' ? 0 : h);
  out.push_back(kind);
  out.append(3, '\0');
  out.append(data);
  return writeAll(1, out);
}

// The NAL units of an Annex B stream, each with its start code.
std::vector<std::string> nalUnits(const std::string& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  std::vector<std::string> out;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    out.push_back(s.substr(starts[k], end - starts[k]));
  }
  return out;
}

int nalType(const std::string& unit) {
  size_t i = unit[2] == 1 ? 3 : 4;
  return i < unit.size() ? (static_cast<unsigned char>(unit[i]) & 0x1f) : 0;
}

// Access units: parameter sets and an IDR make a K frame, other slices D.
std::vector<std::pair<char, std::string>> accessUnits(const std::string& stream) {
  std::vector<std::pair<char, std::string>> out;
  std::string pending;
  bool key = false;
  for (const std::string& u : nalUnits(stream)) {
    const int t = nalType(u);
    pending += u;
    if (t == 5) key = true;
    if (t == 1 || t == 5) {
      out.emplace_back(key ? 'K' : 'D', pending);
      pending.clear();
      key = false;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  auto scenario = varnel::testing::ReadScenario("FAKESIMVIEW_SCENARIO", "fakesimview");
  if (!scenario) return 2;
  const boost::json::object& sc = *scenario;
  const std::string mode = str(sc, "mode").empty() ? "ready" : str(sc, "mode");
  const std::string record = str(sc, "record");
  const auto w = static_cast<uint32_t>(num(sc, "width", 1179));
  const auto h = static_cast<uint32_t>(num(sc, "height", 2556));
  if (!record.empty()) varnel::testing::RecordStart(record, argc, argv);

  if (mode == "exit") {
    std::fprintf(stderr, "%s\n", str(sc, "problem").c_str());
    return 1;
  }
  if (mode != "never") std::fprintf(stderr, "ready %u %u\n", w, h);
  std::fflush(stderr);
  if (mode == "endout") {
    ::close(1);
    return 0;
  }
  if (mode == "flood") {
    const std::string data(static_cast<size_t>(num(sc, "bytes", 65536)), 'j');
    for (int64_t i = 0; i < num(sc, "count", 1000); ++i) {
      if (!frame('J', w, h, data)) return 1;
    }
    return 0;
  }

  std::ofstream log;
  if (!record.empty()) log.open(record + "/commands.txt", std::ios::app);
  std::vector<std::pair<char, std::string>> units;
  if (!str(sc, "annexb").empty()) {
    std::ifstream in(str(sc, "annexb"), std::ios::binary);
    units = accessUnits(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  std::vector<std::string> ax;
  if (const auto* list = sc.if_contains("ax"); list && list->is_array()) {
    for (const auto& a : list->as_array()) {
      if (a.is_string()) ax.emplace_back(a.as_string());
    }
  }
  if (ax.empty()) ax.emplace_back(R"({"pid":42,"name":"Maps","width":402,"height":874,"elements":[]})");
  size_t asked = 0;
  int pictures = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (log.is_open()) log << line << std::endl;
    if (line.rfind("frame", 0) == 0) {
      frame('J', w, h, "jpeg-" + std::to_string(++pictures));
    } else if (line == "ax") {
      frame('A', 0, 0, ax[std::min(asked++, ax.size() - 1)]);
    } else if (line.rfind("video ", 0) == 0 && line != "video off") {
      for (int64_t r = 0; r < num(sc, "repeat", 1); ++r) {
        for (const auto& [kind, data] : units) frame(kind, w, h, data);
      }
    }
  }
  if (mode == "ignoreeof") {
    for (;;) ::pause();
  }
  return 0;
}
