/*
 * Runs one viewer's conversation from its first rights check to its last join. The thread that
 * calls stream reads commands and passes them to handle, while one thread tells lists, events and
 * holders and another sends pictures; boots, shutdowns and tools get tasks of their own. What
 * these threads share is kept under mu_, and writes are put in line under wmu_. A command changes
 * the state first and then raises wake, which gets the picture thread to look again. Ending the
 * viewer's context stops all of them, and stream joins them before it returns.
 */
#include "internal/devices/viewer.h"

#include <fmt/format.h>

#include <cmath>

#include <boost/json/object.hpp>

#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/runes.h"
#include "internal/devices/errors.h"
#include "internal/devices/manager.h"
#include "internal/devices/wait.h"
#include "internal/net/websocket.h"

namespace varnel::devices {
namespace {

namespace json = boost::json;

// A copy of `obj` whose keys are lower case, for the case-blind match.
json::object lowerKeys(const json::object& obj) {
  json::object out;
  // Keys that differ only in case fall together and the later one wins: {"ID":"a","id":"b"} gives
  // b. Nested objects are copied with their keys as they are.
  for (const auto& kv : obj) out[lowerASCII(std::string_view(kv.key()))] = kv.value();
  return out;
}

Status readText(const json::value& v, std::string& out) { return varnel::record::Read(v, {}, out); }

Status readNumber(const json::value& v, double& out) {
  // Null counts as not given and leaves the caller's value, which is 0 in a fresh fromViewer.
  if (v.is_null()) return OkStatus();
  if (!v.is_number()) return Fail(Error("expected a number"));
  out = v.to_number<double>();
  return OkStatus();
}

// The events a viewer may see: all for the owner's rights, else only those
// after it joined, each with its public text.
std::vector<Event> visible(std::vector<Event> events, bool owner, uint64_t fromSeq) {
  if (owner) return events;
  std::vector<Event> out;
  for (Event& e : events) {
    // An event numbered exactly fromSeq was there before the viewer joined. With fromSeq 40 and
    // events 39 to 42, only 41 and 42 pass.
    if (e.seq <= fromSeq) continue;
    e.text = e.publicText;
    out.push_back(std::move(e));
  }
  return out;
}

json::value toolJson(const toolResult& r) {
  return std::visit(
      [](const auto& v) -> json::value {
        using T = std::remove_cvref_t<decltype(v)>;
        // Decided at compile time, so ToJson is not asked to take a monostate; a tool without a
        // result gives null.
        if constexpr (std::same_as<T, std::monostate>) {
          return nullptr;
        } else {
          return varnel::ToJson(v);
        }
      },
      r);
}

}  // namespace

// Absent keys leave their fields alone and unknown ones are ignored. The first bad value ends the
// reading with `out` partly filled, so a caller must drop it on failure.
Status FromJson(const json::value& v, fromViewer& out) {
  const json::object* raw = v.if_object();
  if (!raw) return Fail(Error("expected an object"));
  const json::object obj = lowerKeys(*raw);
  auto at = [&](std::string_view key) -> const json::value* { return obj.if_contains(key); };
  if (auto* x = at("token")) TRY(readText(*x, out.Token));
  if (auto* x = at("ref")) TRY(varnel::record::Read(*x, {}, out.Ref));
  if (auto* x = at("call"); x && !x->is_null()) {
    const json::object* call = x->if_object();
    if (!call) return Fail(Error("key \"call\": expected an object"));
    // Read into a value of its own, so a call that fails halfway is not left in `out`. Its keys
    // need their own lowering, as the one above reaches only the outer object.
    ToolCall c;
    TRY(varnel::record::Read(json::value(lowerKeys(*call)), {}, c));
    out.Call = std::move(c);
  }
  if (auto* x = at("type")) TRY(readText(*x, out.Type));
  if (auto* x = at("codecs")) TRY(varnel::record::Read(*x, {}, out.Codecs));
  if (auto* x = at("id")) TRY(readText(*x, out.ID));
  if (auto* x = at("phase")) TRY(readText(*x, out.Phase));
  if (auto* x = at("x")) TRY(readNumber(*x, out.X));
  if (auto* x = at("y")) TRY(readNumber(*x, out.Y));
  if (auto* x = at("text")) TRY(readText(*x, out.Text));
  if (auto* x = at("name")) TRY(readText(*x, out.Name));
  return OkStatus();
}

Result<fromViewer> decodeFromViewer(std::string_view text) {
  // A video viewer acknowledges every packet, hundreds a second, always in
  // these words: they are taken without parsing.
  if (text == R"({"type":"ack"})") return fromViewer{.Type = "ack"};
  // An ack spelled in another way, say with a space after the colon, comes through here and gives
  // the same command.
  json::value v = TRY(ParseJson(text));
  fromViewer f;
  TRY(FromJson(v, f));
  return f;
}

// A touch that ends less than 0.02 from its start is a tap, told by its end point: (0.5, 0.5) to
// (0.51, 0.5) gives "Tapped at 51%, 50%". The distance is in fractions of the picture, so on a
// tall screen it spans fewer pixels across than down.
std::string touchNote(double x1, double y1, double x2, double y2) {
  const double dist = std::hypot(x2 - x1, y2 - y1);
  auto pct = [](double c) { return static_cast<int64_t>(std::floor(c * 100 + 0.5)); };
  if (dist < 0.02) return fmt::format("Tapped at {}%, {}%", pct(x2), pct(y2));
  return fmt::format("Swiped from {}%, {}% to {}%, {}%", pct(x1), pct(y1), pct(x2), pct(y2));
}

bool rightsDiffer(const access& was, const access& now) {
  if (was.owner != now.owner || was.here != now.here || was.phones != now.phones) return true;
  // The owner flags are equal by now, so testing one of them covers both.
  return !now.owner && was.shared != now.shared;
}

// Sending.

Status viewer::send(int type, std::string_view data) {
  // Held for the whole write, because the reader, the tellers, the picture loop and the tasks all
  // send on one connection. One slow write therefore delays the others.
  MutexLock lock(wmu_);
  // ctx is set only after construction; a deadline made in the constructor would hang on the
  // background context and not end with the viewer.
  if (!writes_) writes_.emplace(ctx, kWrite, m.clock());
  writes_->Begin();
  Status st = conn.Write(writes_->context(), type, data);
  writes_->End();
  return st;
}

// A failed write goes unreported here, and the callers carry on until the context ends. A caller
// that must stop on failure uses send, as jpegLoop does.
void viewer::sayText(const std::string& text) { (void)send(Conn::kText, text); }

void viewer::say(const json::value& v) { sayText(WriteJson(v)); }

void viewer::problem(const Error& e) { say(json::object{{"type", "problem"}, {"message", plain(e)}}); }

// Commands.

void viewer::handle(const fromViewer& f) {
  // Runs on the reading thread, so whatever a branch does in place holds up the next command; that
  // is why boots, shutdowns and tools go through task. A type that matches no branch does nothing.
  const std::string& t = f.Type;
  if (t == "ack") {
    // jpegLoop sleeps on wake until it finds acked_ set, so outside streaming each ack has to wake
    // it or its pictures stop.
    bool needed = true;
    {
      MutexLock lock(mu_);
      acked_ = true;
      pace_.acked(m.clock().Now());
      needed = !streaming_;
    }
    // A video loop that sends as packets come needs no wake-up per ack.
    if (needed) wake.Notify();
  } else if (t == "key") {
    {
      MutexLock lock(mu_);
      pace_.reset();
      keyAsked_ = true;
    }
    wake.Notify();
  } else if (t == "watch") {
    // may lets an empty id pass, so a watch without a device is how a viewer stops watching.
    if (!may(f.ID)) return;
    CancelFunc cut;
    {
      MutexLock lock(mu_);
      const bool video = std::find(f.Codecs.begin(), f.Codecs.end(), "h264") != f.Codecs.end();
      // A picture loop waiting for a frame of what is no longer wanted
      // stops waiting.
      if (watched_ != f.ID || video_ != video) cut = std::exchange(frameCut_, nullptr);
      watched_ = f.ID;
      video_ = video;
      // An acknowledgement still due for the former device must not hold back the first picture of
      // the new one.
      acked_ = true;
      pace_.reset();
    }
    // Called once mu_ is free, so that what it wakes can take the lock. It is null when no frame
    // is awaited or when the same device and mode are asked for again, which leaves a wait alone.
    if (cut) cut();
    wake.Notify();
  } else if (t == "touch") {
    if (f.Phase != "down" && f.Phase != "move" && f.Phase != "up") return;
    input([&](const Context& c, const std::string& id) -> Status {
      screenRef ref = TRY(m.Screen(c, id));
      Status st = ref.s->touch(f.Phase, f.X, f.Y);
      // Comes before the status check, as TRY returns early and a failed touch would otherwise
      // keep the screen.
      ref.release();
      TRY(st);
      noteTouch(id, f.Phase, f.X, f.Y);
      return OkStatus();
    });
  } else if (t == "text") {
    // The limit counts bytes, while the note below counts characters: 1000 times "é" is 2000 bytes
    // of UTF-8 and just fits. Text outside the limits is dropped without an answer.
    if (f.Text.empty() || f.Text.size() > kMostText) return;
    input([&](const Context& c, const std::string& id) -> Status {
      TRY(m.Type(c, id, f.Text));
      // Only the number of characters goes into the note, which keeps the typed words out of the
      // event log.
      const size_t n = RuneCount(f.Text);
      std::string note = n == 1 ? "Typed 1 character" : fmt::format("Typed {} characters", n);
      m.NoteAs(id, "person", note, note);
      return OkStatus();
    });
  } else if (t == "button") {
    input([&](const Context& c, const std::string& id) -> Status {
      TRY(m.Press(c, id, f.Name));
      m.Note(id, "person", "Pressed " + f.Name);
      return OkStatus();
    });
  } else if (t == "shot") {
    act([&](const Context& c, const std::string& id) -> Status {
      std::string png = TRY(m.Screenshot(c, id));
      // Measured before encoding; Base64 adds a third, so the largest message carries about 7
      // million characters.
      if (png.size() > kMostShot) return Fail(sentence(kErrShotTooLarge));
      say(json::object{{"type", "shot"}, {"data", Base64Encode(png)}});
      return OkStatus();
    });
  } else if (t == "boot" || t == "shutdown") {
    // Tested here because may accepts an empty id, and there is no fallback to the watched device
    // as there is for a tool.
    if (f.ID.empty()) {
      problem(kErrNoDevice);
      return;
    }
    if (!may(f.ID) || !control(f.ID)) return;
    const bool boot = t == "boot";
    // The task may outlive this call and the command, so it holds a share of the viewer and copies
    // of the id and the choice.
    task([self = shared_from_this(), id = f.ID, boot] {
      Status st = boot ? self->m.Boot(self->ctx, id) : self->m.Shutdown(self->ctx, id);
      if (!st) {
        if (!self->ctx.Done()) self->problem(st.error());
      } else {
        self->m.Note(id, "person", boot ? "Started" : "Stopped");
      }
      // The picture thread may be sitting out its 2 s retry; this makes it look at the device's
      // new state at once.
      self->wake.Notify();
    });
  } else if (t == "tool") {
    if (!f.Call) return;
    const std::string id = f.ID.empty() ? watching() : f.ID;
    // Carries the caller's Ref, by which the viewer can match the answer to its call; a plain
    // problem message has none.
    auto answerErr = [&](const Error& e) {
      say(json::object{{"type", "tool"}, {"ref", f.Ref}, {"error", plain(e)}});
    };
    if (id.empty()) {
      answerErr(sentence(kErrNoDevice));
      return;
    }
    if (!may(id) || !control(id)) return;
    if (f.Call->name == "open_url") {
      // Checked against the viewer's rights before a task starts, so a refused address does not
      // reach Tool.
      if (Status st = acc.checkAddress(f.Call->url); !st) {
        answerErr(st.error());
        return;
      }
    }
    task([self = shared_from_this(), id, call = *f.Call, ref = f.Ref] {
      auto [tctx, cancel] = WithTimeout(self->ctx, kToolLimit, self->m.clock());
      Result<toolResult> r = self->m.Tool(tctx, id, "person", call);
      cancel();
      // Tests the viewer's context, not the tool's: a tool that ran out of its 30 s is still
      // answered, while an ended viewer gets nothing.
      if (self->ctx.Done()) return;
      if (!r) {
        self->say(json::object{{"type", "tool"}, {"ref", ref}, {"error", plain(r.error())}});
      } else {
        self->say(json::object{{"type", "tool"}, {"ref", ref}, {"result", toolJson(*r)}});
      }
    });
  } else if (t == "takeover") {
    takeOver(f.ID, f.Token);
  }
}

void viewer::task(std::function<void()> fn) {
  tasks_.Reap();
  if (Status st = tasks_.Start(std::move(fn)); !st) problem(st.error());
}

// Runs the step on the calling thread and skips it silently when no device is watched. A step that
// hits its time limit is told as a problem; one that failed because the viewer ended is not.
void viewer::act(const std::function<Status(const Context&, const std::string&)>& step) {
  const std::string id = watching();
  if (id.empty()) return;
  auto [sctx, cancel] = WithTimeout(ctx, kStep, m.clock());
  Status st = step(sctx, id);
  cancel();
  if (!st && !ctx.Done()) problem(st.error());
}

// Tells whether the viewer may turn to this device and, if not, sends the reason itself, so
// callers just return. A block counts only for a device the viewer sees.
bool viewer::may(const std::string& id) {
  if (id.empty()) return true;
  Result<Device> d = m.Get(ctx, id);
  if (d && acc.sees(id, d->physical)) {
    if (m.ctl().isBlocked(id, p.personKey())) {
      problem(kErrBlocked);
      return false;
    }
    return true;
  }
  // The hint about phones goes only to someone with a claim to this one: named in the grant's list
  // or, where there is no list, the local viewer or the owner. Others get the same words as for an
  // unknown id, which does not give the phone away.
  const auto& only = acc.g.only;
  if (d && d->physical &&
      (std::find(only.begin(), only.end(), id) != only.end() || (only.empty() && (local || acc.owner)))) {
    problem(fmt::format(fmt::runtime(kErrPhoneHere), computer));
  } else {
    problem(kErrNoDevice);
  }
  return false;
}

// Makes one note of a whole gesture: down keeps the start, moves are passed over and up writes the
// note. An up without a down before it writes nothing.
void viewer::noteTouch(const std::string& device, std::string_view phase, double x, double y) {
  std::string note;
  {
    MutexLock lock(mu_);
    if (phase == "down") {
      fingerDown_ = true;
      fingerX_ = x;
      fingerY_ = y;
      return;
    }
    if (phase == "move" || !fingerDown_) return;
    fingerDown_ = false;
    note = touchNote(fingerX_, fingerY_, x, y);
  }
  m.NoteAs(device, "person", note, note);
}

// The tasks.

// The device list, the watched device's events and its holder are told
// by one task: each part runs when its change signal is raised or its tick
// comes, whichever is first.
void viewer::tellers() {
  // The loop below is left by its condition or by break, not by return, so that the three stop
  // calls after it are reached.
  auto [devices, stopDevices] = m.Changes();
  auto [events, stopEvents] = m.eventChanges();
  auto [holds, stopHolds] = m.HolderChanges();
  struct part {
    Signal& changed;
    Duration every;
    void (viewer::*tell)();
    MonoTime due{};
  };
  std::array<part, 3> parts{part{*devices, kListTick, &viewer::tellList},
                            part{*events, kEventTick, &viewer::tellEvents},
                            part{*holds, kHolderTick, &viewer::tellHolder}};
  // All three are due at once, so a new viewer is told everything in the first round.
  for (part& t : parts) t.due = m.clock().Now();
  while (!ctx.Done()) {
    MonoTime next = MonoTime::max();
    for (part& t : parts) {
      // Taken before the telling, so a change that comes meanwhile raises the signal again and is
      // told in the next round. It is also taken when the tick is due, or the same change would be
      // told twice.
      const bool changed = t.changed.TryTake();
      if (changed || m.clock().Now() >= t.due) {
        (this->*t.tell)();
        if (ctx.Done()) break;
        // Counted from the end of the telling, so a slow one moves the next tick back instead of
        // letting ticks pile up.
        t.due = m.clock().Now() + t.every;
      }
      next = std::min(next, t.due);
    }
    if (ctx.Done()) break;
    // Sleeps to the nearest due time, at most about 500 ms because of the holder's tick. Whether a
    // signal or the deadline ended the wait does not matter, as the loop tests each part again.
    auto [tctx, cancel] = WithDeadline(ctx, next, m.clock());
    (void)WaitAny(tctx, {devices.get(), events.get(), holds.get()});
    cancel();
  }
  stopDevices();
  stopEvents();
  stopHolds();
}

void viewer::tellList() {
  Result<std::vector<Device>> list = m.List(ctx);
  if (ctx.Done()) return;
  json::array kept;
  if (list) {
    for (const Device& d : *list) {
      if (acc.sees(d.id, d.physical)) kept.push_back(varnel::ToJson(d));
    }
  }
  // No device to show is null; a failed listing an empty list.
  json::value shown = list && kept.empty() ? json::value(nullptr) : json::value(std::move(kept));
  json::object msg{{"type", "devices"}, {"devices", std::move(shown)}, {"computer", computer}};
  if (!list) msg["problem"] = plain(list.error());
  std::string bytes = WriteJson(msg);
  // Compares the finished text, so a tick that finds the same list, or the same failure, sends
  // nothing.
  if (bytes != lastList_) {
    (void)send(Conn::kText, bytes);
    lastList_ = std::move(bytes);
    // A changed list can mean that the watched device has just started, so the picture thread is
    // woken to try it.
    wake.Notify();
  }
}

void viewer::frames() {
  while (!ctx.Done()) {
    const std::string id = watching();
    // The outcome is ignored because the wait below treats all alike: the next try comes with a
    // wake-up or after 2 s, which keeps a failing screen from spinning the loop.
    if (!id.empty()) (void)watchOne(id);
    if (waitOne(ctx, m.clock(), kPictureRetry, wake) == waited::kEnded) return;
  }
}

Status viewer::watchOne(const std::string& id) {
  Result<Device> d = m.Get(ctx, id);
  // Ends without a message to the viewer, since frames comes back here every 2 s for as long as
  // the device is off.
  if (!d || d->state != kOn) return Fail(sentence(kErrNotRunning));
  Result<screenRef> ref = m.Screen(ctx, id);
  if (!ref) {
    problem(ref.error());
    return Fail(ref.error());
  }
  // Gives the screen back on every way out of the loops below.
  struct giveBack {
    screenRef& r;
    ~giveBack() { r.release(); }
  } back{*ref};
  bool video = false;
  {
    MutexLock lock(mu_);
    video = video_;
  }
  // Video only when asked for and the screen has it; pictures otherwise,
  // until the viewer asks for something else.
  if (video) {
    if (videoScreen* vs = ref->s->abilities().video) return watchVideo(id, *ref->s, *vs);
  }
  // Passes on what was asked for, not what is served. With false here for a screen without video,
  // jpegLoop would see video_ differ and end at once.
  return jpegLoop(id, *ref->s, video);
}

// Keeps one picture under way at a time: wait for the acknowledgement, keep the gap, fetch a newer
// frame, send it. A slow viewer thus gets fewer pictures, not a growing backlog.
Status viewer::jpegLoop(const std::string& id, screen& s, bool askedVideo) {
  int lastW = 0, lastH = 0, lastTurn = 0;
  uint64_t lastSeq = 0;
  std::optional<MonoTime> lastSent;
  for (;;) {
    // Wait for the acknowledgement of the last picture.
    for (;;) {
      {
        MutexLock lock(mu_);
        if (watched_ != id || video_ != askedVideo) return OkStatus();
        if (acked_) break;
      }
      Result<size_t> w = WaitAny(ctx, {&wake, const_cast<Latch*>(&s.ended())});
      if (!w) return Fail(w.error());
      // Index 1 is the screen's end latch and 0 is wake, in the order of the list above.
      if (*w == 1) return Fail(sentence(kErrScreenGone));
      (void)wake.TryTake();
    }
    // A gap of 40 ms allows at most 25 pictures a second.
    if (lastSent && !m.clock().SleepUntil(ctx, *lastSent + kPictureGap)) return Fail(ctx.Err().error());
    // The frame wait is cut off when the viewer switches to another
    // device or mode ("watch" ends it).
    auto [fctx, fcancel] = WithCancel(ctx);
    {
      MutexLock lock(mu_);
      // Tested again under the same lock that stores frameCut_. A watch that came since the last
      // test found nothing to cut, and without this the loop would wait for a frame of the former
      // device.
      if (watched_ != id || video_ != askedVideo) {
        fcancel();
        return OkStatus();
      }
      frameCut_ = fcancel;
    }
    Result<Frame> f = s.next(fctx, lastSeq);
    {
      MutexLock lock(mu_);
      frameCut_ = nullptr;
    }
    fcancel();
    if (!f) {
      if (ctx.Done()) return Fail(ctx.Err().error());
      if (fctx.Done()) continue;
      return Fail(f.error());
    }
    const int turn = m.Turn(id);
    if (f->Width != lastW || f->Height != lastH || turn != lastTurn) {
      // Goes ahead of the picture so that the viewer knows its size and turn when the bytes
      // arrive. The sizes start at 0, so the first picture is announced too.
      say(json::object{{"type", "screen"},
                       {"id", id},
                       {"width", f->Width},
                       {"height", f->Height},
                       {"turn", turn},
                       {"codec", "jpeg"}});
      lastW = f->Width;
      lastH = f->Height;
    }
    {
      MutexLock lock(mu_);
      if (watched_ != id) return OkStatus();
      // Cleared before sending: the acknowledgement can arrive while send is still returning, and
      // clearing afterwards would wipe it out and leave the loop waiting.
      acked_ = false;
    }
    TRY(send(Conn::kBinary, f->JPEG));
    lastSent = m.clock().Now();
    lastTurn = turn;
    lastSeq = f->Seq;
  }
}

void viewer::tellEvents() {
  const std::string id = watching();
  if (!id.empty() && id == lastEventDevice_) {
    std::vector<Event> got = m.Events(id, lastEventSeq_);
    // Taken from the unfiltered events, so those hidden from this viewer are not fetched again on
    // each tick.
    if (!got.empty()) lastEventSeq_ = got.back().seq;
    for (Event& e : visible(std::move(got), acc.owner, fromSeq)) {
      say(json::object{{"type", "event"}, {"id", id}, {"event", varnel::ToJson(e)}});
    }
  } else if (!id.empty()) {
    // A newly watched device gets its log in one message; after that, the branch above sends new
    // events one by one.
    std::vector<Event> got = m.Events(id, 0);
    lastEventSeq_ = got.empty() ? 0 : got.back().seq;
    json::array list;
    for (Event& e : visible(std::move(got), acc.owner, fromSeq)) list.push_back(varnel::ToJson(e));
    say(json::object{{"type", "events"}, {"id", id}, {"events", std::move(list)}});
    lastEventDevice_ = id;
  } else {
    // Forgetting the device makes a later return to it send the whole log again.
    lastEventDevice_.clear();
    lastEventSeq_ = 0;
  }
}

void viewer::tellHolder() {
  const std::string id = watching();
  if (id.empty()) return;
  std::optional<link::DeviceHolder> h = m.ctl().holderFor(id, p.personKey());
  const bool mine = h && h->person == p.personKey();
  json::object msg{{"type", "holder"}, {"id", id}};
  msg["holder"] = h ? varnel::ToJson(*h) : json::value(nullptr);
  msg["mine"] = mine;
  // Stands for what the viewer was last told: while it stays the same, the tick sends nothing.
  // Without a holder it is just the id and a bar, so a release counts as a change as well.
  std::string key = id + "|";
  if (h) {
    key += h->user_id + "|" + h->session + "|" + h->name;
    if (h->agent) key += "|agent";
  }
  if (id != lastHolderID_ || key != lastHolderKey_) {
    // A token is made only for a message that carries it: making one on
    // every tick would replace the one the person holds once it is 30 s
    // old, long before its 60 s are up.
    if (h && !mine && mayUse(id)) msg["token"] = newToken(id);
    say(msg);
    lastHolderID_ = id;
    lastHolderKey_ = std::move(key);
  }
}

// Serving.

namespace {

// The close an ended viewer is owed: the plain form of its cause, unless it
// was merely cancelled or the caller's context ended.
std::optional<std::string> owedClose(const Context& ctx, const Context& vctx) {
  if (!vctx.Done() || ctx.Done()) return std::nullopt;
  Status cause = vctx.Cause();
  // A cause that is no error is tested first, since the tests after it read its error.
  if (cause || Is(cause.error(), kErrCanceled) || Is(cause.error(), kErrDeadlineExceeded))
    return std::nullopt;
  return plain(cause.error());
}

}  // namespace

// The local window passes no grant and counts as both here and local; Stream passes no grant
// either but counts as neither.
Status Manager::StreamLocal(const Context& ctx, const std::string& computer, Conn& conn) {
  return stream(ctx, computer, conn, nullptr, true, true);
}

Status Manager::Stream(const Context& ctx, const std::string& computer, Conn& conn) {
  return stream(ctx, computer, conn, nullptr, false, false);
}

Status Manager::StreamGrant(const Context& ctx, const std::string& computer, Conn& conn,
                            const link::DeviceGrant& g, bool here) {
  return stream(ctx, computer, conn, &g, here, false);
}

Status Manager::stream(const Context& ctx, const std::string& computer, Conn& conn,
                       const link::DeviceGrant* g, bool here, bool local) {
  Result<access> first = accessFor(g, here, local);
  if (!first) return Fail(net::CloseError(kCloseViewer, plain(first.error())));
  auto [vctx, end] = WithCancelCause(ctx);
  auto v = std::make_shared<viewer>(*this, conn, computer, *first, local);
  v->ctx = vctx;
  v->p = viewerParty(computer, *first);
  // Marks the joining point: events up to this number stay hidden from a viewer without the
  // owner's rights.
  v->fromSeq = eventSeq();
  v->number = nextViewer();
  v->p.conn = v->number;
  v->end = end;
  // The viewer's fields are filled in before this, as from here on it can be found through the
  // register.
  addViewer(v, g, here);
  bool holds = false;
  std::vector<std::thread> tasks;
  // On the way out: the holds, the register, the viewer's context.
  struct leave {
    Manager& m;
    std::shared_ptr<viewer>& v;
    bool& holds;
    std::vector<std::thread>& tasks;
    CancelCauseFunc& end;
    // Runs on every return below, also when the second thread fails to start. The context ends
    // before the joins, because both loops run until it is done; a std::thread destroyed without a
    // join would end the program.
    ~leave() {
      if (holds) m.ctl().releaseAll(v->p);
      m.dropViewer(v);
      end(kErrCanceled);
      for (std::thread& t : tasks) t.join();
      v->joinTasks();
    }
  } out{*this, v, holds, tasks, end};

  // Read again now that the viewer is registered, to catch a change that fell between the first
  // reading and that moment. The viewer's rights are const, so a difference refuses it instead of
  // updating it.
  Result<access> again = accessFor(g, here, local);
  if (!again) return Fail(net::CloseError(kCloseViewer, plain(again.error())));
  if (rightsDiffer(*first, *again)) return Fail(net::CloseError(kCloseViewer, plain(kErrRightsChanged)));
  // Set only now, so a viewer refused above leaves without releasing holds.
  holds = true;
  try {
    tasks.emplace_back([v] { v->tellers(); });
    // The picture task sends the close an ended viewer is owed once no
    // picture is under way.
    tasks.emplace_back([v, ctx] {
      v->frames();
      if (std::optional<std::string> why = owedClose(ctx, v->ctx)) v->conn.owed(kCloseViewer, *why);
    });
  } catch (const std::system_error& e) {
    return Fail(Error(std::string("devices: the viewer cannot start: ") + e.what()));
  }
  for (;;) {
    Result<Conn::message> msg = conn.Read(vctx);
    if (!msg) {
      if (std::optional<std::string> why = owedClose(ctx, vctx))
        return Fail(net::CloseError(kCloseViewer, std::move(*why)));
      return Fail(msg.error());
    }
    // What comes after the viewer's end, before the peer answers its close,
    // is not for it.
    if (msg->type != Conn::kText || vctx.Done()) continue;
    Result<fromViewer> f = decodeFromViewer(msg->data);
    // A message that cannot be decoded is skipped without an answer, and the conversation goes on.
    if (f) v->handle(*f);
  }
}

}  // namespace varnel::devices
