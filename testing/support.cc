#include "testing/support.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace varnel::testing {

namespace {
std::string g_root;
std::atomic<int> g_counter{0};
}  // namespace

void SetTestRoot(const std::string& root) { g_root = root; }

const std::string& TestRoot() { return g_root; }

std::string MakeTempDir(const std::string& stem) {
  std::string dir = g_root + "/" + stem + "-" + std::to_string(g_counter++);
  std::filesystem::create_directories(dir);
  return dir;
}

std::string NodeModules() { return VARNEL_NODE_MODULES; }
std::string SourceDir() { return VARNEL_SOURCE_DIR; }
std::string BinaryDir() { return VARNEL_BINARY_DIR; }

bool HaveNodeModule(const std::string& name) {
  return std::filesystem::exists(NodeModules() + "/" + name + "/package.json");
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace varnel::testing
