// What the simulator tests share: the stand-ins of Apple's tools in a
// folder of their own, and a back-end made with them.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/base/file.h"
#include "internal/devices/manager.h"
#include "internal/devices/simulator/ios.h"
#include "testing/support.h"

namespace varnel::devices::simulator {

// Each SetUp makes a new folder under root, but the environment variables it sets belong to the
// whole process. A derived fixture calls this SetUp before it uses stub, paths or opts.
class SimTest : public ::testing::Test {
 public:
  // A file that does not exist reads as "", so calls() is empty before the first command.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 protected:
  void SetUp() override {
    root = varnel::testing::MakeTempDir("sim");
    stub = root + "/stub";
    dev = root + "/Xcode.app/Contents/Developer";
    ASSERT_TRUE(MakeDirs(stub));
    ASSERT_TRUE(MakeDirs(dev + "/usr/bin"));
    write(dev + "/usr/bin/simctl", "");
    ::setenv("VARNEL_XCRUN_STUB", stub.c_str(), 1);
    ::setenv("VARNEL_XCODE_DIR", dev.c_str(), 1);
    ::setenv("VARNEL_XCRUN_SIMVIEW", FAKESIMVIEW, 1);
    ::unsetenv("VARNEL_XCODE_SELECT");
    ::unsetenv("FAKESIMVIEW_SCENARIO");
    const std::string stubs = varnel::testing::SourceDir() + "/testing/stubs";
    paths = {.Xcrun = stubs + "/xcrun", .XcodeSelect = stubs + "/xcode-select", .Plutil = stubs + "/plutil"};
    opts.Dir = root + "/devices";
    opts.Log = Logger::Default();
    opts.Exec = std::make_shared<OS>();
    opts.Clock = &RealClock();
  }

  // The temporary stream closes at the end of the statement, so the data is written out before the
  // next command looks for it. An existing file is replaced.
  static void write(const std::string& path, std::string_view data) {
    std::ofstream(path, std::ios::binary) << data;
  }
  // The stand-in xcrun's calls, one a line.
  std::string calls() const { return read(stub + "/calls.txt"); }
  // Overlapping matches count, as the search moves on by one character: "aa" is found twice in
  // "aaa".
  static size_t count(const std::string& text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Gives the stand-in simview a scenario.
  void scenario(const std::string& json) {
    write(root + "/scenario.json", json);
    ::setenv("FAKESIMVIEW_SCENARIO", (root + "/scenario.json").c_str(), 1);
  }
  // Ownership moves from the base pointer New returns to one of type ios, so tests can call its
  // own methods.
  std::unique_ptr<ios> backend() {
    auto b = New(opts, paths);
    EXPECT_TRUE(b);
    return std::unique_ptr<ios>(static_cast<ios*>(b.release()));
  }

  static std::string deflate(std::string_view in) {
    // n goes in as the room in out and comes back as the bytes written, hence the second resize.
    uLongf n = compressBound(static_cast<uLong>(in.size()));
    std::string out(n, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()),
             static_cast<uLong>(in.size()));
    out.resize(n);
    return out;
  }

  std::string root, stub, dev;
  Paths paths;
  Options opts;
};

}  // namespace varnel::devices::simulator
