// What the package's tests share: a scripted back-end that logs its calls
// and a screen of synthetic frames and packets.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/devices/device.h"
#include "internal/devices/manager.h"
#include "internal/devices/screen.h"
#include "internal/devices/video.h"

namespace varnel::devices::testing {

// A screen whose frames the test puts, with an optional video hub.
class testScreen final : public screen, public videoScreen {
 public:
  testScreen() {
    hub = videoHub::make([this](bool on, videoWant w) { applied.push_back({on, w}); }, [this] { ++keys; });
  }
  void close() override {
    ++closes;
    f.end(std::nullopt);
  }
  const Latch& ended() const override { return f.done(); }
  Result<Frame> next(const Context& ctx, uint64_t after) override { return f.next(ctx, after); }
  std::pair<int, int> size() const override { return f.size(); }
  Status touch(std::string_view phase, double x, double y) override {
    touches.push_back(std::string(phase));
    points.push_back({std::string(phase), x, y, clock ? clock->Now() : MonoTime{}});
    return OkStatus();
  }
  screenAbilities abilities() override {
    return {.keys = nullptr, .buttons_ = nullptr, .video = video ? this : nullptr};
  }
  std::shared_ptr<videoSub> watchVideo(const videoWant& want) override { return hub->subscribe(want); }

  frames f;
  // Whether the screen offers its picture as video too.
  bool video = true;
  std::shared_ptr<videoHub> hub;
  // Written under the hub's lock.
  std::vector<std::pair<bool, videoWant>> applied;
  std::atomic<int> keys{0};
  std::atomic<int> closes{0};
  std::vector<std::string> touches;
  struct point {
    std::string phase;
    double x, y;
    MonoTime at;
  };
  std::vector<point> points;
  // Stamps the points when set.
  const Clock* clock = nullptr;
};

// A back-end that answers from a script and logs every call as
// "<operation> <id>".
class scripted final : public backend, public turner, public toolRunner, public logReader {
 public:
  explicit scripted(std::string platform) : platform_(std::move(platform)) {}

  // What the next calls answer; set before the manager uses it or under mu.
  struct script {
    std::vector<Device> devices;
    std::optional<Error> listErr;
    std::map<std::string, Error> fail;  // operation -> error
    int turns = 0;
    toolResult toolOut;
    bool noTools = false;
    // What screenshot and logs answer.
    std::string png = "png";
    std::string log;
    // The size of the first frame of new screens; none when 0.
    int frameW = 0, frameH = 0;
    // New screens offer no video.
    bool noVideo = false;
  };
  // Given to the screens it makes.
  const Clock* clock = nullptr;

  void set(script s) {
    MutexLock lock(mu_);
    s_ = std::move(s);
  }
  std::vector<std::string> calls() const {
    MutexLock lock(mu_);
    return calls_;
  }
  int count(std::string_view op) const {
    MutexLock lock(mu_);
    int n = 0;
    for (const auto& c : calls_) n += c.starts_with(std::string(op) + " ") || c == op;
    return n;
  }
  // Blocks boot until released, so a test can act while it runs.
  Latch bootStarted, bootRelease;
  bool holdBoot = false;
  // Screens made, in order; `screenGate` holds each screen() until closed.
  std::vector<std::shared_ptr<testScreen>> screens() const {
    MutexLock lock(mu_);
    return screens_;
  }
  Latch* screenGate = nullptr;
  std::atomic<int> screenCalls{0};
  // The screen passed to the last press or typeText.
  std::shared_ptr<devices::screen> lastInputScreen;

  Status boot(const Context&, const std::string& id) override {
    TRY(log("boot", id));
    if (holdBoot) {
      bootStarted.Close();
      (void)bootRelease.Wait(Context::Background());
    }
    return OkStatus();
  }
  Status install(const Context&, const std::string& id, const std::string&) override {
    return log("install", id);
  }
  Status launch(const Context&, const std::string& id, const std::string&) override {
    return log("launch", id);
  }
  Result<std::vector<Device>> list(const Context&) override {
    MutexLock lock(mu_);
    calls_.push_back("list");
    if (s_.listErr) return Fail(*s_.listErr);
    return s_.devices;
  }
  Status openURL(const Context&, const std::string& id, const std::string&) override {
    return log("openURL", id);
  }
  Status press(const Context&, const std::string& id, const std::shared_ptr<devices::screen>& s,
               const std::string&) override {
    lastInputScreen = s;
    return log("press", id);
  }
  Result<std::shared_ptr<devices::screen>> screen(const Context&, const std::string& id) override {
    ++screenCalls;
    TRY(log("screen", id));
    if (screenGate) (void)screenGate->Wait(Context::Background());
    auto s = std::make_shared<testScreen>();
    s->clock = clock;
    MutexLock lock(mu_);
    if (s_.frameW) s->f.put("jpeg", s_.frameW, s_.frameH);
    s->video = !s_.noVideo;
    screens_.push_back(s);
    return std::shared_ptr<devices::screen>(s);
  }
  Result<std::string> screenshot(const Context&, const std::string& id) override {
    TRY(log("screenshot", id));
    MutexLock lock(mu_);
    return s_.png;
  }
  Status shutdown(const Context&, const std::string& id) override { return log("shutdown", id); }
  Status typeText(const Context&, const std::string& id, const std::shared_ptr<devices::screen>& s,
                  const std::string&) override {
    lastInputScreen = s;
    return log("typeText", id);
  }
  backendAbilities abilities() override {
    MutexLock lock(mu_);
    return {.turns = platform_ == "ios" ? this : nullptr, .tools = s_.noTools ? nullptr : this, .logs = this};
  }
  Result<std::string> logs(const Context&, const std::string& id, const std::string& app,
                           int lines) override {
    TRY(log("logs", id + " " + app + " " + std::to_string(lines)));
    MutexLock lock(mu_);
    return s_.log;
  }
  Result<toolResult> tool(const Context&, const std::string& id, const ToolCall& call,
                          const screenOpener&) override {
    TRY(log("tool", id + " " + call.name));
    MutexLock lock(mu_);
    return s_.toolOut;
  }
  int turn(const std::string&) override {
    MutexLock lock(mu_);
    return s_.turns;
  }

 private:
  Status log(std::string_view op, const std::string& id) {
    MutexLock lock(mu_);
    calls_.push_back(std::string(op) + " " + id);
    if (auto it = s_.fail.find(std::string(op)); it != s_.fail.end()) return Fail(it->second);
    return OkStatus();
  }

  const std::string platform_;
  mutable Mutex mu_;
  script s_ VARNEL_GUARDED_BY(mu_);
  std::vector<std::string> calls_ VARNEL_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<testScreen>> screens_ VARNEL_GUARDED_BY(mu_);
};

inline Device dev(std::string id, std::string name, std::string state) {
  Device d;
  d.platform = id.substr(0, id.find(':'));
  d.id = std::move(id);
  d.name = std::move(name);
  d.state = std::move(state);
  return d;
}

// A manager over the given back-ends (null: that platform is missing).
inline std::shared_ptr<Manager> managerOver(std::shared_ptr<scripted> ios, std::shared_ptr<scripted> android,
                                            const Clock& clock, Duration keep = Duration::zero()) {
  Options o;
  o.Clock = &clock;
  o.Keep = keep;
  o.Log = Logger::Memory();
  // The manager owns its back-ends; the test keeps a view through a proxy
  // owner that forwards to the shared one.
  struct proxy final : backend, turner, toolRunner, logReader {
    std::shared_ptr<scripted> s;
    Status boot(const Context& c, const std::string& i) override { return s->boot(c, i); }
    Status install(const Context& c, const std::string& i, const std::string& p) override {
      return s->install(c, i, p);
    }
    Status launch(const Context& c, const std::string& i, const std::string& a) override {
      return s->launch(c, i, a);
    }
    Result<std::vector<Device>> list(const Context& c) override { return s->list(c); }
    Status openURL(const Context& c, const std::string& i, const std::string& a) override {
      return s->openURL(c, i, a);
    }
    Status press(const Context& c, const std::string& i, const std::shared_ptr<devices::screen>& sc,
                 const std::string& b) override {
      return s->press(c, i, sc, b);
    }
    Result<std::shared_ptr<devices::screen>> screen(const Context& c, const std::string& i) override {
      return s->screen(c, i);
    }
    Result<std::string> screenshot(const Context& c, const std::string& i) override {
      return s->screenshot(c, i);
    }
    Status shutdown(const Context& c, const std::string& i) override { return s->shutdown(c, i); }
    Status typeText(const Context& c, const std::string& i, const std::shared_ptr<devices::screen>& sc,
                    const std::string& t) override {
      return s->typeText(c, i, sc, t);
    }
    backendAbilities abilities() override {
      auto a = s->abilities();
      return {.turns = a.turns ? this : nullptr, .tools = a.tools ? this : nullptr, .logs = this};
    }
    Result<std::string> logs(const Context& c, const std::string& i, const std::string& app, int n) override {
      return s->logs(c, i, app, n);
    }
    Result<toolResult> tool(const Context& c, const std::string& i, const ToolCall& call,
                            const screenOpener& open) override {
      return s->tool(c, i, call, open);
    }
    int turn(const std::string& i) override { return s->turn(i); }
  };
  // Android is offered first here, to show the manager asks iOS first anyway.
  for (auto& [name, s] :
       std::vector<std::pair<std::string, std::shared_ptr<scripted>>>{{"android", android}, {"ios", ios}}) {
    if (!s) continue;
    o.Platforms.push_back({.platform = name, .make = [s](const Options&) {
                             auto p = std::make_unique<proxy>();
                             p->s = s;
                             return std::unique_ptr<backend>(std::move(p));
                           }});
  }
  return Manager::New(std::move(o));
}

}  // namespace varnel::devices::testing
