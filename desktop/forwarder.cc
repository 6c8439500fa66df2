#include "desktop/forwarder.h"

#include "internal/base/workers.h"
#include "internal/net/tcp.h"
#include "internal/net/websocket.h"

namespace varnel::desktop {

namespace {

constexpr char kNotAPort[] = "That is not a port.";
constexpr char kNoCarrier[] = "This build of Varnel cannot carry connections through the hub yet.";
constexpr Duration kDialTime = seconds(15);

class StandInForwarder final : public PortForwarder {
 public:
  StandInForwarder(TunnelDial dial, std::shared_ptr<Logger> log)
      : dial_(std::move(dial)), log_(std::move(log)) {}
  ~StandInForwarder() override {
    StopAll();
    (void)workers_.JoinAll();  // without a bound: true
  }

  Result<Forward> StartTarget(const Target& t, int wished) override {
    if (t.Port < 1 || t.Port > 65535 || wished < 1 || wished > 65535) return Fail(Error(kNotAPort));
    {
      MutexLock lock(mu_);
      for (const auto& [port, e] : table_)
        if (e->target == t) return e->record;
    }
    auto ln = net::Listener::Listen("127.0.0.1:" + std::to_string(wished));
    if (!ln) ln = net::Listener::Listen("127.0.0.1:0");
    if (!ln) return Fail(Wrap(ln.error(), "No port was free on this computer"));
    auto e = std::make_shared<Entry>();
    e->target = t;
    e->ln = std::move(*ln);
    const int local = e->ln->Port();
    e->record = Forward{.thread_id = t.ThreadID,
                        .share_id = t.ShareID,
                        .port = t.Port,
                        .local_port = local,
                        .url = "http://localhost:" + std::to_string(local)};
    const Forward rec = e->record;
    {
      MutexLock lock(mu_);
      table_[local] = e;
    }
    if (Status st = workers_.Start([this, e] { accept(e); }); !st) {
      Stop(local);
      return Fail(st.error());
    }
    return rec;
  }

  bool Stop(int local_port) override {
    std::shared_ptr<Entry> e;
    {
      MutexLock lock(mu_);
      auto it = table_.find(local_port);
      if (it == table_.end()) return false;
      e = it->second;
      table_.erase(it);
    }
    e->ln->Close();
    return true;
  }

  void StopAll() override {
    std::map<int, std::shared_ptr<Entry>> all;
    {
      MutexLock lock(mu_);
      all.swap(table_);
    }
    for (auto& [port, e] : all) e->ln->Close();
  }

  std::vector<Forward> List() override {
    MutexLock lock(mu_);
    std::vector<Forward> out;
    for (const auto& [port, e] : table_) out.push_back(e->record);
    return out;
  }

 private:
  struct Entry {
    Target target;
    std::unique_ptr<net::Listener> ln;
    Forward record;  // guarded by the forwarder's mu_ once filed
  };

  void accept(const std::shared_ptr<Entry>& e) {
    for (;;) {
      auto conn = e->ln->Accept(Context::Background());
      if (!conn) return;
      ScopedContext ctx(WithTimeout(Context::Background(), kDialTime));
      auto tunnel = dial_(ctx, e->target);
      const std::string problem = tunnel ? kNoCarrier : tunnel.error().message();
      if (tunnel) (*tunnel)->Abort();
      (*conn)->Close();
      log_->Warn("desktop: a port view could not carry a connection", {{"err", problem}});
      MutexLock lock(mu_);
      e->record.problem = problem;
    }
  }

  const TunnelDial dial_;
  const std::shared_ptr<Logger> log_;
  Mutex mu_;
  std::map<int, std::shared_ptr<Entry>> table_ VARNEL_GUARDED_BY(mu_);
  Workers workers_;
};

}  // namespace

std::unique_ptr<PortForwarder> NewStandInForwarder(TunnelDial dial, std::shared_ptr<Logger> log) {
  return std::make_unique<StandInForwarder>(std::move(dial), std::move(log));
}

}  // namespace varnel::desktop
