/*
 * Shows one tab of a thread to a viewer as a stream of JPEG pictures and carries the viewer's
 * input back into that tab. Stream builds a View, whose Run starts three tasks: one sends the tab
 * list, one takes pictures, one reads messages; the first to end stops the others. They share the
 * shown tab, its size and the viewer's acknowledgement under mu_, and raise wake_ when a picture
 * is wanted soon. After a picture is sent, the next one waits for the viewer's ack.
 */
#include "desktop/internal/browser/live.h"

#include <array>
#include <cmath>
#include <map>

#include <boost/json/object.hpp>

#include "desktop/internal/browser/page.h"
#include "internal/base/json.h"
#include "internal/base/queue.h"
#include "internal/base/random.h"
#include "internal/base/runes.h"
#include "internal/base/text.h"
#include "internal/base/workers.h"
#include "internal/net/websocket.h"

namespace varnel::desktop::browser {

namespace {

namespace json = boost::json;

// The shortest time between the starts of two captures, about 15 a second. On an unchanged page
// the wait doubles from here up to kSlowest: 66, 132, 264, then 500 ms.
constexpr Duration kPace = milliseconds(66);
constexpr Duration kSlowest = milliseconds(500);
constexpr Duration kCommandLimit = seconds(5);
constexpr Duration kCaptureLimit = seconds(5);
constexpr Duration kLetGoLimit = seconds(1);
constexpr size_t kMaxText = 10000;
constexpr size_t kMaxCode = 32;
constexpr double kMaxWheel = 10000;
// The four modifier bits: Alt 1, Control 2, Meta 4 and Shift 8. Masking drops anything else a
// viewer sends: 24 becomes 8.
constexpr int kModifierBits = 15;
constexpr int kControl = 2;
constexpr int kMeta = 4;

constexpr std::array<std::string_view, 3> kMouseButtons = {"left", "right", "middle"};
struct ModifierKey {
  std::string_view name;
  int code;
};
constexpr std::array<ModifierKey, 4> kModifierKeys = {
    {{"Shift", 16}, {"Control", 17}, {"Alt", 18}, {"Meta", 91}}};

// One record serves every kind of message: `type` selects the branch in carryOut, and each branch
// reads just the fields it needs.
struct FromViewer {
  std::string type;
  std::string id;
  std::string url;
  int64_t step = 0;
  std::string event;
  double x = 0;
  double y = 0;
  double dx = 0;
  double dy = 0;
  std::string button;
  int64_t count = 0;
  int64_t modifiers = 0;
  std::string key;
  std::string code;
  std::string text;
};
VARNEL_RECORD(FromViewer, FIELD(type), FIELD(id), FIELD(url), FIELD(step), FIELD(event), FIELD(x), FIELD(y),
              FIELD(dx), FIELD(dy), FIELD(button), FIELD(count), FIELD(modifiers), FIELD(key), FIELD(code),
              FIELD(text));

struct TabsMessage {
  std::string type = "tabs";
  std::vector<Tab> tabs;
  std::string shown;
};
VARNEL_RECORD(TabsMessage, FIELD(type), FIELD(tabs), FIELD(shown));

struct SizeMessage {
  std::string type = "size";
  double width = 0;
  double height = 0;
};
VARNEL_RECORD(SizeMessage, FIELD(type), FIELD(width), FIELD(height));

struct ErrorMessage {
  std::string type = "error";
  std::string message;
};
VARNEL_RECORD(ErrorMessage, FIELD(type), FIELD(message));

// The viewport in CSS pixels, the unit in which mouse events take x and y. The viewer's
// coordinates are checked against this size.
struct Metrics {
  struct Viewport {
    double clientWidth = 0;
    double clientHeight = 0;
  };
  Viewport cssVisualViewport;
};
VARNEL_RECORD(Metrics::Viewport, FIELD(clientWidth), FIELD(clientHeight));
VARNEL_RECORD(Metrics, FIELD(cssVisualViewport));

struct Shot {
  std::string data;
};
VARNEL_RECORD(Shot, FIELD(data));

struct Picture {
  std::string jpeg;
  double width = 0;
  double height = 0;
};

// Where a held button was last seen, so that letGo can release it at that place.
struct Held {
  double x = 0;
  double y = 0;
};

bool oneCharacter(std::string_view s) {
  if (s.empty()) return false;
  Rune r = DecodeRune(s);
  // The first character must fill the whole string: "é" is two bytes of width 2 and passes, "F5"
  // does not. A lone malformed byte would also fill its string, hence the second check.
  return r.width == s.size() && !IsBadByte(r);
}

// One live view. The lock order: switch_, then mu_; nothing is called with
// mu_ held.
class View {
 public:
  View(Browser& b, std::string thread, Conn& conn) : b_(b), thread_(std::move(thread)), conn_(conn) {}

  Status Run(const Context& parent, const std::string& tab) {
    auto [ctx, cancel] = WithCancel(parent);
    // A tab that is not of this thread is not shown; the view then starts empty and tellTabs picks
    // the first tab of the list it receives.
    if (b_.GetTab(thread_, tab)) {
      MutexLock lock(mu_);
      shown_ = tab;
    }
    auto [watch, stop_watch] = b_.WatchThread(thread_);
    // One place for each of the three tasks, which push once each, so no result is lost for want
    // of room.
    Queue<Status> results(3);
    Workers tasks;
    auto start = [&](auto fn) {
      Status started = tasks.Start([&results, fn, c = ctx] { (void)results.TryPush(fn(c)); });
      // A task that cannot start counts as one that ended, so the view stops and does not run on
      // without it.
      if (!started)
        (void)results.TryPush(
            Failf("browser: a live view task could not start: {}", started.error().message()));
    };
    start([this, w = watch](const Context& c) { return tellTabs(c, w); });
    start([this](const Context& c) { return sendPictures(c); });
    start([this](const Context& c) { return readInput(c); });
    // Waits without the parent's context on purpose: when the parent ends, the tasks end with it
    // and report that here.
    Result<Status> first = results.Pop(Context::Background());
    cancel();
    (void)tasks.JoinAll();
    // Must follow the join, since the held buttons and keys belong to the input task until then.
    letGo();
    stop_watch();
    return first ? *first : Fail(first.error());
  }

 private:
  std::string shownTab() const {
    MutexLock lock(mu_);
    return shown_;
  }

  void show(const std::string& id) {
    {
      MutexLock lock(mu_);
      if (id != shown_) {
        shown_ = id;
        fresh_ = true;
        // A size of zero makes inside() refuse mouse input until the new tab has been measured;
        // fresh_ makes its first picture go out even if its bytes equal the last one sent.
        width_ = height_ = 0;
      }
    }
    wake_.Notify();
  }

  Status sendText(const Context& ctx, const std::string& text) {
    return conn_.Write(ctx, Conn::Type::kText, text);
  }
  Status sendTabs(const Context& ctx, std::vector<Tab> tabs) {
    return sendText(ctx, EncodeJson(TabsMessage{.tabs = std::move(tabs), .shown = shownTab()}));
  }
  // Shows the tab and sends the tabs message that says so, before any
  // picture of it.
  Status switchTo(const Context& ctx, const std::string& id) {
    // Held over both steps, so the picture sender cannot put a picture of the new tab between
    // them.
    MutexLock order(switch_);
    show(id);
    return sendTabs(ctx, b_.Tabs(thread_));
  }
  Status sendError(const Context& ctx, const std::string& words) {
    return sendText(ctx, EncodeJson(ErrorMessage{.message = words}));
  }

  Status tellTabs(const Context& ctx, const Watch& watch) {
    for (;;) {
      Result<std::vector<Tab>> list = watch->Pop(ctx);
      if (!list) {
        // A closed watch is an ordinary end, and as the first result it ends the whole view
        // without an error.
        if (Is(list.error(), kErrClosed)) return OkStatus();
        if (Status ended = ctx.Err(); !ended) return ended;
        return Fail(list.error());
      }
      {
        MutexLock order(switch_);
        const std::string now = shownTab();
        bool there = false;
        for (const Tab& t : *list) there = there || t.id == now;
        // When the shown tab is gone the first in the list takes its place. With no tabs left the
        // id is empty and no pictures are taken.
        if (!there) show(list->empty() ? "" : list->front().id);
        // The sender is woken before the message goes out, so that the
        // wake-up is raised by the time the message is seen; it cannot send
        // a picture before the message meanwhile (switch_).
        wake_.Notify();
        TRY(sendTabs(ctx, std::move(*list)));
      }
    }
  }

  // The size and JPEG of a tab, within 5 s for both commands. While the
  // same tab goes on being captured the two go out together, the size
  // asked by a worker of the picture sender's own, so a picture waits for
  // one round trip rather than two. A tab just shown, perhaps still
  // swapping its page in, is asked one command after the other.
  Result<Picture> take(const Context& parent, const std::string& id, bool steady) {
    ScopedContext ctx(WithTimeout(parent, kCaptureLimit));
    Page page(b_, thread_, id);
    // A starting value only; size() replaces it, either on the worker or in line, before it is
    // read in the steady case and in the other.
    Result<Metrics> sized = Fail(kErrPageSlow);
    auto size = [&] { sized = page.Ask<Metrics>(ctx, "Page.getLayoutMetrics"); };
    if (!steady || !sizer_.Start(size)) size();  // no worker to spare: one after the other
    // A tab just shown whose size cannot be had is not asked for a picture as well.
    if (!steady && !sized) return Fail(sized.error());
    auto shot = page.Ask<Shot>(ctx, "Page.captureScreenshot", {{"format", "jpeg"}, {"quality", 60}});
    (void)sizer_.JoinAll();
    // Read after the join, which also keeps the worker from outliving the locals it refers to. A
    // failed size is reported before a failed picture.
    const Metrics m = TRY(std::move(sized));
    if (!shot) {
      // Tells this capture's own limit from the end of the view: the viewer hears of a slow page
      // just in the first case.
      if (Is(shot.error(), kErrDeadlineExceeded) && !parent.Done()) return Fail(kErrPageSlow);
      return Fail(shot.error());
    }
    std::string jpeg = TRY(Base64Decode(shot->data));
    return Picture{.jpeg = std::move(jpeg),
                   .width = m.cssVisualViewport.clientWidth,
                   .height = m.cssVisualViewport.clientHeight};
  }

  Status sendPictures(const Context& ctx) {
    const Clock& clock = b_.clock();
    Signal timer;
    timer.Notify();  // expired at the start: the first pass runs at once
    std::unique_ptr<Timer> pending;
    // Replaces the pending timer. A signal the old one has already raised is taken back, or it
    // would start a pass before the new time.
    auto armAt = [&](MonoTime at) {
      if (pending) pending->Stop();
      (void)timer.TryTake();
      pending = clock.AtFunc(at, [&timer] { timer.Notify(); });
    };
    auto arm = [&](Duration d) { armAt(clock.Now() + d); };
    std::string last_picture;
    std::string last_error;
    std::string steady;  // the tab of the last capture, when it worked
    std::optional<MonoTime> last_start;
    Duration interval = kPace;
    // The timer's callback refers to the local signal, so the timer is stopped on every way out,
    // before the signal is destroyed.
    struct Disarm {
      std::unique_ptr<Timer>& t;
      ~Disarm() {
        if (t) t->Stop();
      }
    } disarm{pending};
    for (;;) {
      Result<size_t> which = WaitAny(ctx, {&wake_, &timer});
      if (!which) {
        if (Status ended = ctx.Err(); !ended) return ended;
        return Fail(which.error());
      }
      // Index 0 is wake_ and 1 the timer. A wake-up also ends the slowing down, since something
      // has probably changed.
      if (*which == 0) {
        if (!wake_.TryTake()) continue;
        interval = kPace;
        // Too soon after the last capture, so it is put off and not dropped: with a start at 1000
        // ms and a wake-up at 1020, the next pass is set for 1066. Further wake-ups meanwhile set
        // the same time again.
        if (last_start && clock.Since(*last_start) < kPace) {
          armAt(*last_start + kPace);
          continue;
        }
      } else if (!timer.TryTake()) {
        continue;
      }
      std::string id;
      bool drawn = false, fresh = false;
      {
        MutexLock lock(mu_);
        id = shown_;
        drawn = drawn_;
        fresh = fresh_;
      }
      // No timer is set here. The viewer's ack, or a switch to another tab, raises wake_ and
      // brings the loop back.
      if (id.empty() || !drawn) continue;
      // Taken before the capture, so the pace runs from start to start: after a capture of 40 ms
      // there are 26 ms left to wait.
      const MonoTime noted = clock.Now();
      Result<Picture> pic = take(ctx, id, id == steady);
      steady = pic ? id : "";
      if (ctx.Done()) return ctx.Err();
      if (!pic) {
        std::string words = Words(pic.error());
        // The same words are sent once in a row, not every half second; a capture that works
        // clears them, so a later failure is told again.
        if (words != last_error) {
          TRY(sendError(ctx, words));
          last_error = words;
        }
        arm(kSlowest);
        interval = kSlowest;
        last_start = noted;
        continue;
      }
      // Equal bytes mean the page looks the same. Nothing is sent, so no ack will come, and a
      // timer has to bring the next look.
      if (pic->jpeg == last_picture && !fresh) {
        arm(interval);
        interval = std::min(interval * 2, kSlowest);
      } else {
        // Keeps the tab from changing between the check below and the last byte sent. The capture
        // itself ran without this lock, so the tab may have changed by now.
        MutexLock order(switch_);
        bool same_tab = false, resized = false;
        {
          MutexLock lock(mu_);
          same_tab = shown_ == id;
          if (same_tab) {
            resized = pic->width != width_ || pic->height != height_;
            width_ = pic->width;
            height_ = pic->height;
            // Set before the picture is written: the ack can arrive before Write returns, and
            // clearing the flag afterwards would wipe it out and stop the pictures.
            drawn_ = fresh_ = false;
          }
        }
        if (same_tab) {
          if (resized)
            TRY(sendText(ctx, EncodeJson(SizeMessage{.width = pic->width, .height = pic->height})));
          TRY(conn_.Write(ctx, Conn::Type::kBinary, pic->jpeg));
          last_picture = std::move(pic->jpeg);
          interval = kPace;
        } else {
          // The picture is of a tab no longer shown; it is thrown away and the new tab is captured
          // next.
          wake_.Notify();
        }
      }
      last_error.clear();
      last_start = noted;
    }
  }

  Status readInput(const Context& ctx) {
    for (;;) {
      Result<Conn::Message> m = TRY(conn_.Read(ctx));
      // Binary messages, and below text that does not decode, are skipped without ending the view.
      if (m->type != Conn::Type::kText) continue;
      auto in = DecodeJson<FromViewer>(m->data);
      if (!in) continue;
      if (in->type == "ack") {
        MutexLock lock(mu_);
        drawn_ = true;
      } else {
        ScopedContext c(WithTimeout(ctx, kCommandLimit));
        Status done = carryOut(c, *in);
        // A command that fails is told to the viewer and reading goes on. A failed read or write
        // ends this task, and with it the view.
        if (!done && !ctx.Done()) TRY(sendError(ctx, Words(done.error())));
      }
      // Raised for input as well as for acks, so the effect of a click or key is looked for soon.
      wake_.Notify();
    }
  }

  // `ctx` is the message's own, within 5 s.
  Status carryOut(const Context& ctx, const FromViewer& in) {
    if (in.type == "open") {
      Tab t = TRY(b_.Open(ctx, thread_, in.url));
      // Has to run before the switch, because it releases on the tab shown now, and after Open, so
      // that a failed open leaves held buttons alone.
      letGo();
      return switchTo(ctx, t.id);
    }
    if (in.type == "watch") {
      // Refuses an id that this thread does not have, before anything is released or shown.
      TRY(b_.GetTab(thread_, in.id));
      letGo();
      return switchTo(ctx, in.id);
    }
    if (in.type == "close") return b_.Close(thread_, in.id);
    const std::string id = shownTab();
    // Everything below acts on the shown tab; with none it is quietly ignored.
    if (id.empty()) return OkStatus();
    Page page(b_, thread_, id);
    if (in.type == "go") {
      // The address is checked first, so one that is refused does not count as an act of the
      // person.
      std::string address = TRY(Address(in.url));
      b_.PersonActed(id);
      return page.Navigate(ctx, address);
    }
    if (in.type == "history") {
      if (in.step < -1 || in.step > 1) return OkStatus();
      b_.PersonActed(id);
      return b_.shell().History(ctx, id, static_cast<int>(in.step));
    }
    if (in.type == "release") {
      letGo();
      return b_.Release(thread_, id);
    }
    if (in.type == "mouse") return mouse(ctx, page, in);
    if (in.type == "wheel") {
      if (!inside(in.x, in.y) || std::abs(in.dx) > kMaxWheel || std::abs(in.dy) > kMaxWheel)
        return OkStatus();
      b_.PersonActed(id);
      return page.Send(ctx, "Input.dispatchMouseEvent",
                       {{"type", "mouseWheel"},
                        {"x", in.x},
                        {"y", in.y},
                        {"deltaX", in.dx},
                        {"deltaY", in.dy},
                        {"modifiers", in.modifiers & kModifierBits}});
    }
    if (in.type == "key") return key(ctx, page, in);
    if (in.type == "text") {
      // The limit counts characters, not bytes; empty text is ignored as well.
      const size_t n = RuneCount(in.text);
      if (n < 1 || n > kMaxText) return OkStatus();
      b_.PersonActed(id);
      return page.Send(ctx, "Input.insertText", {{"text", in.text}});
    }
    return OkStatus();
  }

  bool inside(double x, double y) const {
    MutexLock lock(mu_);
    // The edges count as inside, and a width of 0 means that no picture of this tab has been sent
    // yet.
    return width_ > 0 && x >= 0 && y >= 0 && x <= width_ && y <= height_;
  }

  Status mouse(const Context& ctx, const Page& page, const FromViewer& in) {
    if (!inside(in.x, in.y) || in.count < 0 || in.count > 3) return OkStatus();
    json::object p{{"x", in.x}, {"y", in.y}, {"modifiers", in.modifiers & kModifierBits}};
    if (in.event == "move") {
      Tab t = TRY(b_.GetTab(thread_, page.id()));
      // Mere movement does not count as an act of the person: while the agent has control it is
      // dropped, whereas a press goes through and is reported as one.
      if (t.control == kAgent) return OkStatus();
      p["type"] = "mouseMoved";
      for (auto& [name, at] : buttons_) at = Held{in.x, in.y};
      // The event can name one button. The map is sorted by name, so with left and right both held
      // it is left.
      if (!buttons_.empty()) p["button"] = buttons_.begin()->first;
      return page.Send(ctx, "Input.dispatchMouseEvent", p);
    }
    if (in.event != "down" && in.event != "up") return OkStatus();
    if (std::find(kMouseButtons.begin(), kMouseButtons.end(), in.button) == kMouseButtons.end())
      return OkStatus();
    p["button"] = in.button;
    p["clickCount"] = in.count == 0 ? 1 : in.count;
    if (in.event == "down") {
      b_.PersonActed(page.id());
      // Noted before the press is sent, so that letGo releases it even if sending fails.
      buttons_[in.button] = Held{in.x, in.y};
      p["type"] = "mousePressed";
    } else {
      // A release without a noted press is dropped, for instance when letGo has already released
      // the button on a change of tab.
      if (!buttons_.erase(in.button)) return OkStatus();
      p["type"] = "mouseReleased";
    }
    return page.Send(ctx, "Input.dispatchMouseEvent", p);
  }

  Status key(const Context& ctx, const Page& page, const FromViewer& in) {
    const NamedKey* named = NamedKeyOf(in.key);
    const ModifierKey* modifier = nullptr;
    for (const ModifierKey& m : kModifierKeys)
      if (m.name == in.key) modifier = &m;
    // Accepts a named key, a modifier or a single character; any other key name is ignored.
    if ((!named && !modifier && !oneCharacter(in.key)) || in.code.size() > kMaxCode) return OkStatus();
    const int64_t mods = in.modifiers & kModifierBits;
    json::object p{{"key", in.key}, {"code", in.code}, {"modifiers", mods}};
    std::string text;
    if (named) {
      p["windowsVirtualKeyCode"] = named->code;
      text = named->text;
    } else if (modifier) {
      p["windowsVirtualKeyCode"] = modifier->code;
    } else {
      text = in.key;
    }
    if (in.event == "down") {
      b_.PersonActed(page.id());
      keys_[in.key] = in.code;
      p["type"] = "keyDown";
      // Text makes the key type something. With Control or Meta it is left out, so Control and c
      // is a shortcut and types no "c"; Shift, bit 8, is not in that mask and still types.
      if (!text.empty() && (mods & (kControl | kMeta)) == 0) p["text"] = text;
    } else if (in.event == "up") {
      if (!keys_.erase(in.key)) return OkStatus();
      p["type"] = "keyUp";
    } else {
      return OkStatus();
    }
    return page.Send(ctx, "Input.dispatchKeyEvent", p);
  }

  // Lets go of every held button and key on the tab shown now, on a context
  // of its own; errors are dropped.
  void letGo() {
    // Works on the shown tab, so callers run it before they change that tab. The lists are emptied
    // at the end even if there is no tab or a send failed.
    if (buttons_.empty() && keys_.empty()) return;
    const std::string id = shownTab();
    ScopedContext ctx(WithTimeout(Context::Background(), kLetGoLimit));
    Page page(b_, thread_, id);
    if (!id.empty()) {
      for (const auto& [button, at] : buttons_) {
        (void)page.Send(
            ctx, "Input.dispatchMouseEvent",
            {{"type", "mouseReleased"}, {"x", at.x}, {"y", at.y}, {"button", button}, {"clickCount", 1}});
      }
      for (const auto& [k, code] : keys_) {
        (void)page.Send(ctx, "Input.dispatchKeyEvent", {{"type", "keyUp"}, {"key", k}, {"code", code}});
      }
    }
    buttons_.clear();
    keys_.clear();
  }

  Browser& b_;
  const std::string thread_;
  Conn& conn_;
  Signal wake_;
  // Held while the shown tab changes and its tabs message goes out, and
  // while a picture is checked against the shown tab and sent: a tab's
  // size and picture never go before the tabs message that shows it.
  Mutex switch_;
  mutable Mutex mu_;
  std::string shown_ VARNEL_GUARDED_BY(mu_);
  double width_ VARNEL_GUARDED_BY(mu_) = 0;
  double height_ VARNEL_GUARDED_BY(mu_) = 0;
  // True at the start, so that the first picture does not wait for an ack.
  bool drawn_ VARNEL_GUARDED_BY(mu_) = true;
  bool fresh_ VARNEL_GUARDED_BY(mu_) = true;
  // The picture sender's: asks a steady tab's size beside its picture.
  Workers sizer_;
  // The input reader's own (and letGo's once the tasks ended).
  std::map<std::string, Held> buttons_;
  // From the key to its code, both of which the release has to repeat.
  std::map<std::string, std::string> keys_;
};

// Carries the view's messages over a WebSocket. It holds a reference, so the socket must outlive
// it.
class WsConn : public Conn {
 public:
  explicit WsConn(net::WebSocket& ws) : ws_(ws) {}
  Result<Message> Read(const Context& ctx) override {
    net::Message m = TRY(ws_.Read(ctx));
    return Message{.type = m.type == net::MessageType::kBinary ? Type::kBinary : Type::kText,
                   .data = std::move(m.data)};
  }
  Status Write(const Context& ctx, Type type, std::string_view data) override {
    return type == Type::kBinary ? ws_.WriteBinary(ctx, data) : ws_.WriteText(ctx, data);
  }

 private:
  net::WebSocket& ws_;
};

}  // namespace

std::unique_ptr<Conn> WebSocketConn(net::WebSocket& ws) { return std::make_unique<WsConn>(ws); }

// Blocks until the view has ended and its tasks are joined; `b` and `conn` are held by reference
// and must stay alive until then.
Status Stream(Browser& b, const Context& ctx, const std::string& thread, const std::string& tab, Conn& conn) {
  View v(b, thread, conn);
  return v.Run(ctx, tab);
}

}  // namespace varnel::desktop::browser
