#include "internal/screen/server.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include <boost/json.hpp>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/queue.h"
#include "internal/base/text.h"

namespace varnel::screen {
namespace {

constexpr char kOff[] =
    "Remote desktop is off on this device. Its owner can turn it on in Varnel on that device.";
constexpr char kNoSource[] = "This device cannot show its screen with this version of Varnel.";
constexpr char kNoIndicator[] =
    "This device cannot show that its screen is shared, so it is not shared. Open Varnel there.";
constexpr char kNoCodec[] =
    "This browser cannot play the screen's video. Try a current Chrome, Edge or Safari.";
constexpr char kNotCaptured[] = "The screen could not be captured: ";
constexpr char kCaptureStopped[] = "The screen's capture stopped.";
constexpr char kPersonEnded[] = "The person at the device ended screen sharing.";
constexpr char kTurnedOff[] = "Remote desktop was turned off on the device.";
constexpr char kElsewhere[] = "This connection was opened again elsewhere.";
constexpr char kProblem[] =
    "This device does not allow control now: its owner must allow Varnel to control the computer there.";
constexpr char kNoScreenAccess[] =
    "Screen Recording is not allowed for Varnel on this device. Allow it in System Settings, Privacy & Security.";
constexpr char kNoInputAccess[] =
    "Accessibility is not allowed for Varnel on this device, so others can watch but not control it.";
constexpr char kSomeone[] = "Someone";

constexpr int kSide = 1600;
constexpr int kRate = 4000000;
constexpr int kJpegWindow = 1;
constexpr int kH264Window = 4;
constexpr size_t kAcks = 64;
constexpr size_t kMaxText = 2000;
constexpr size_t kMaxReason = 123;
constexpr size_t kReasonKeep = 120;
constexpr Duration kWriteLimit = seconds(10);
constexpr Duration kTick = seconds(1);
// A viewer that has not asked to watch by then is let go.
constexpr Duration kHelloLimit = seconds(30);

struct FromViewer {
  std::string type;
  std::vector<std::string> codecs;
};
VARNEL_RECORD(FromViewer, FIELD(type), FIELD(codecs));

Status closed(Conn& conn, int code, std::string reason) {
  (void)conn.Close(code, reason);
  return Fail(net::CloseError(code, std::move(reason)));
}

// Notifies `tick` every period on `clock` until stopped.
class Ticker {
 public:
  Ticker(const Clock& clock, Duration every) : clock_(clock), every_(every) { arm(); }
  ~Ticker() { Stop(); }
  void Stop() {
    MutexLock lock(state_->mu);
    state_->stopped = true;
    if (state_->timer) state_->timer->Stop();
  }
  Signal& Tick() { return state_->tick; }

 private:
  struct State {
    Mutex mu;
    bool stopped VARNEL_GUARDED_BY(mu) = false;
    std::unique_ptr<Timer> timer VARNEL_GUARDED_BY(mu);
    Signal tick;
  };
  void arm() {
    std::weak_ptr<State> weak = state_;
    const Clock* clock = &clock_;
    Duration every = every_;
    // Each firing arms the next; the state is held weakly so a stopped
    // ticker's last firing reaches nothing freed.
    std::shared_ptr<std::function<void()>> fire = std::make_shared<std::function<void()>>();
    *fire = [weak, clock, every, fire_weak = std::weak_ptr<std::function<void()>>(fire)] {
      std::shared_ptr<State> s = weak.lock();
      std::shared_ptr<std::function<void()>> f = fire_weak.lock();
      if (!s || !f) return;
      s->tick.Notify();
      MutexLock lock(s->mu);
      if (s->stopped) return;
      s->timer = clock->AfterFunc(every, [f] { (*f)(); });
    };
    fire_ = fire;
    MutexLock lock(state_->mu);
    state_->timer = clock_.AfterFunc(every_, [fire] { (*fire)(); });
  }

  const Clock& clock_;
  const Duration every_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<std::function<void()>> fire_;
};

// The one way out to a viewer: one write at a time, each within 10 s.
class Writer {
 public:
  Writer(Conn& conn, Context ctx, const Clock& clock) : conn_(conn), ctx_(std::move(ctx)), clock_(clock) {}
  Status Write(net::MessageType type, std::string_view data) {
    MutexLock lock(mu_);
    ScopedContext c(WithTimeout(ctx_, kWriteLimit, clock_));
    return conn_.Write(c, type, data);
  }
  Status Text(const boost::json::object& o) { return Write(net::MessageType::kText, WriteJson(o)); }

 private:
  Conn& conn_;
  const Context ctx_;
  const Clock& clock_;
  Mutex mu_;
};

}  // namespace

struct Server::Watching {
  Viewer v;
  CancelFunc cancel;
  Mutex mu;
  bool ended VARNEL_GUARDED_BY(mu) = false;
  std::string reason VARNEL_GUARDED_BY(mu);

  // The first call sets the reason, then cancels; later calls do nothing.
  void End(const std::string& why) {
    {
      MutexLock lock(mu);
      if (ended) return;
      ended = true;
      reason = why;
    }
    cancel();
  }
  std::optional<std::string> Reason() {
    MutexLock lock(mu);
    if (!ended) return std::nullopt;
    return reason;
  }
};

Status WebSocketConn::Close(int code, std::string_view reason) {
  ScopedContext c(WithTimeout(Context::Background(), seconds(5)));
  return ws_.Close(c, code, reason);
}

Status WebSocketConn::Write(const Context& ctx, net::MessageType type, std::string_view data) {
  return type == net::MessageType::kText ? ws_.WriteText(ctx, data) : ws_.WriteBinary(ctx, data);
}

std::string ShortReason(std::string_view reason) {
  if (reason.size() <= kMaxReason) return std::string(reason);
  return std::string(CutUtf8(reason, kReasonKeep)) + "\u2026";
}

Input CutText(Input in) {
  if (in.type == "text" && in.text.size() > kMaxText) in.text = std::string(CutUtf8(in.text, kMaxText));
  return in;
}

Server::Server(ServerOptions o) : o_(std::move(o)), clock_(o_.clock ? o_.clock : &RealClock()) {}
Server::~Server() = default;

bool Server::On() { return o_.Switch && o_.Switch->On(); }

std::vector<Viewer> Server::sorted() {
  std::vector<Viewer> out;
  for (const auto& [id, w] : viewers_) out.push_back(w->v);
  std::sort(out.begin(), out.end(),
            [](const Viewer& a, const Viewer& b) { return a.name + a.id < b.name + b.id; });
  return out;
}

std::vector<Viewer> Server::Viewers() {
  MutexLock lock(mu_);
  return sorted();
}

varnel::Status Server::add(const std::shared_ptr<Watching>& w) {
  std::shared_ptr<Watching> old;
  varnel::Status shown;
  {
    MutexLock lock(mu_);
    auto it = viewers_.find(w->v.id);
    if (it != viewers_.end()) old = it->second;
    viewers_[w->v.id] = w;
    shown = o_.Indicator->Show(sorted());
    if (!shown) {
      viewers_.erase(w->v.id);
      (void)o_.Indicator->Show(sorted());
    }
  }
  if (old) old->End(kElsewhere);
  return shown;
}

void Server::remove(const std::shared_ptr<Watching>& w) {
  MutexLock lock(mu_);
  auto it = viewers_.find(w->v.id);
  if (it == viewers_.end() || it->second != w) return;
  viewers_.erase(it);
  (void)o_.Indicator->Show(sorted());
}

void Server::End(const std::string& id) {
  std::vector<std::shared_ptr<Watching>> ending;
  {
    MutexLock lock(mu_);
    for (const auto& [vid, w] : viewers_)
      if (id.empty() || vid == id) ending.push_back(w);
  }
  for (const auto& w : ending) w->End(kPersonEnded);
}

void Server::SwitchChanged() {
  if (On()) return;
  std::vector<std::shared_ptr<Watching>> ending;
  {
    MutexLock lock(mu_);
    for (const auto& [vid, w] : viewers_) ending.push_back(w);
  }
  for (const auto& w : ending) w->End(kTurnedOff);
}

link::DesktopStatus Server::Status() {
  link::DesktopStatus st{.platform = o_.Platform, .note = o_.Note};
  st.on = On();
  st.supported = o_.Source != nullptr;
  if (o_.Source && st.on) {
    st.control = o_.Source->CanInput();
    if (o_.Access) {
      std::tie(st.screen_access, st.input_access) = o_.Access();
      if (st.screen_access == "denied")
        st.note = kNoScreenAccess;
      else if (st.input_access == "denied")
        st.note = kNoInputAccess;
    }
  }
  return st;
}

varnel::Status Server::Serve(const Context& ctx, const std::string& id, const link::ScreenAsk& ask,
                             Conn& conn) {
  if (!On()) return closed(conn, kCloseRefused, kOff);
  if (!o_.Source) return closed(conn, kCloseRefused, kNoSource);
  if (!o_.Indicator) return closed(conn, kCloseRefused, kNoIndicator);
  const bool control = ask.mode == "control";
  auto [vctx, vcancel] = WithCancel(ctx);
  auto w = std::make_shared<Watching>();
  w->v = Viewer{.id = id, .name = ask.who.empty() ? kSomeone : ask.who, .control = control};
  w->cancel = vcancel;
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } cancel_last{vcancel};
  if (!add(w)) return closed(conn, kCloseRefused, kNoIndicator);
  struct Remove {
    Server* s;
    std::shared_ptr<Watching> w;
    ~Remove() { s->remove(w); }
  } remove_then{this, w};

  // Ended: the close that says why; else the error as it is.
  auto endedOr = [&](Error err) -> varnel::Status {
    if (std::optional<std::string> why = w->Reason()) return closed(conn, kCloseEnded, *why);
    return Fail(std::move(err));
  };

  // The wait for the "watch" has its limit; the read it cuts off drops the
  // connection.
  auto [hctx, hcancel] = WithTimeout(vctx, kHelloLimit, *clock_);
  struct CancelHello {
    CancelFunc f;
    ~CancelHello() { f(); }
  } cancel_hello{hcancel};
  for (;;) {
    Result<net::Message> m = conn.Read(hctx);
    if (!m) {
      if (hctx.Done() && !vctx.Done())
        return Failf("screen: the viewer asked for no picture within {}; let go",
                     FormatDuration(kHelloLimit));
      return endedOr(m.error());
    }
    Result<FromViewer> hello = DecodeJson<FromViewer>(m->data);
    if (!hello || hello->type != "watch") continue;
    hcancel();
    std::string codec;
    for (const std::string& c : o_.Source->Codecs()) {
      if (c == "jpeg" || std::find(hello->codecs.begin(), hello->codecs.end(), c) != hello->codecs.end()) {
        codec = c;
        break;
      }
    }
    if (codec.empty()) return closed(conn, kCloseRefused, kNoCodec);

    Result<std::unique_ptr<Stream>> started =
        o_.Source->Start(vctx, Want{.Codec = codec, .Side = kSide, .Rate = kRate});
    if (!started) return closed(conn, kCloseRefused, ShortReason(kNotCaptured + started.error().message()));
    std::unique_ptr<Stream> stream = std::move(*started);
    Writer out(conn, ctx, *clock_);
    Queue<int> acks(kAcks);
    Signal keys;

    // The reader reads under a context of its own, so that ending the
    // viewer does not drop the connection before its close is sent.
    auto [rctx, rcancel] = WithCancel(ctx);
    std::thread reader;
    try {
      reader = std::thread([&, rctx = rctx] {
        for (;;) {
          Result<net::Message> got = conn.Read(rctx);
          if (!got) {
            vcancel();
            return;
          }
          Result<Input> in = DecodeJson<Input>(got->data);
          if (!in) continue;
          if (in->type == "ack") {
            (void)acks.TryPush(1);
          } else if (in->type == "key") {
            keys.Notify();
          } else if (in->type == "pointer" || in->type == "wheel" || in->type == "press" ||
                     in->type == "text") {
            if (!control) continue;
            varnel::Status applied = stream->Input(CutText(std::move(*in)));
            if (!applied && Is(applied.error(), ErrNoInput))
              (void)out.Text({{"type", "problem"}, {"message", kProblem}});
          }
        }
      });
    } catch (const std::system_error& e) {
      rcancel();
      stream->Close();
      return closed(conn, kCloseRefused, ShortReason(std::string("The viewer could not start: ") + e.what()));
    }
    Ticker ticker(*clock_, kTick);
    auto finish = [&](varnel::Status st) -> varnel::Status {
      ticker.Stop();
      rcancel();
      reader.join();
      stream->Close();
      stream.reset();
      return st;
    };

    int flight = 0;
    bool awaiting = false;
    std::optional<std::pair<int, int>> size;
    PictureQueue& pics = stream->Pictures();
    // One buffer for the viewer's H.264 messages, kept from picture to
    // picture rather than allocated for each.
    std::string msg;
    for (;;) {
      Result<size_t> which = WaitAny(vctx, {&acks, &keys, &ticker.Tick(), &pics});
      if (!which) {
        // The close goes out while the reader still runs, so it sees the
        // viewer's answer.
        varnel::Status st = endedOr(vctx.Err().error());
        return finish(st);
      }
      if (*which == 0) {
        while (acks.TryPop()) flight = std::max(flight - 1, 0);
        continue;
      }
      if (*which == 1) {
        if (keys.TryTake()) {
          stream->Key();
          awaiting = true;
        }
        continue;
      }
      if (*which == 2) {
        if (ticker.Tick().TryTake() && !On()) w->End(kTurnedOff);
        continue;
      }
      std::optional<Picture> p = pics.TryPop();
      if (!p) {
        if (!pics.Ready()) continue;
        // A capture started under the viewer's context closes with it, so
        // an ended viewer is told why it was ended, not that the capture
        // stopped.
        if (w->Reason()) return finish(endedOr(Error("the viewer was ended")));
        // Closed and drained: the capture ended.
        varnel::Status why = stream->Err();
        std::string reason = kCaptureStopped;
        if (!why) reason += " " + why.error().message();
        return finish(closed(conn, kCloseRefused, ShortReason(reason)));
      }
      auto sent = [&](varnel::Status st) -> std::optional<varnel::Status> {
        if (st) return std::nullopt;
        return endedOr(st.error());
      };
      if (!size || size->first != p->Width || size->second != p->Height) {
        boost::json::object screen{{"type", "screen"},
                                   {"width", p->Width},
                                   {"height", p->Height},
                                   {"codec", codec},
                                   {"mode", control ? "control" : "view"},
                                   {"control", control && o_.Source->CanInput()}};
        if (auto bad = sent(out.Text(screen))) return finish(*bad);
        size = {p->Width, p->Height};
      }
      if (codec == "jpeg") {
        if (flight >= kJpegWindow) continue;
        if (auto bad = sent(out.Write(net::MessageType::kBinary, p->Data))) return finish(*bad);
        ++flight;
        continue;
      }
      if (p->Gap && !p->Key && !awaiting) {
        stream->Key();
        awaiting = true;
      }
      if (awaiting && !p->Key) continue;
      if (flight >= kH264Window) {
        stream->Key();
        awaiting = true;
        continue;
      }
      msg.assign(1, p->Key ? 'K' : 'D');
      msg += p->Data;
      if (auto bad = sent(out.Write(net::MessageType::kBinary, msg))) return finish(*bad);
      ++flight;
      awaiting = false;
    }
  }
}

}  // namespace varnel::screen
