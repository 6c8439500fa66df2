/*
 * Runs one started simview as a screen: commands go to its input as text lines, frames come from
 * its output and messages from its error stream, each stream read by its own thread. readFrames()
 * sorts frames by kind into the picture store, the video hub or the accessibility queue. When the
 * output ends it calls stopped(), which kills the program, joins the error reader, lets the
 * process go and ends the frames. close() ends the input, kills a program that lingers and joins
 * the frame reader, so both endings pass through stopped(), after which send() fails.
 */
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "internal/base/format.h"
#include "internal/base/process.h"
#include "internal/devices/simulator/helper.h"

namespace varnel::devices::simulator {
namespace {

constexpr int kShift = 225;
constexpr int kCommand = 227;
constexpr int kKeyV = 25;
// A touch that starts this low begins at the bottom edge: the swipe up
// that goes home.
constexpr double kBottomEdge = 0.97;

Error gone() { return Error(std::string(kErrScreenGone)); }

// "ready W H" with two whole numbers and nothing else.
bool readyLine(std::string_view line, int& w, int& h) {
  if (!line.starts_with("ready ")) return false;
  int a = 0, b = 0;
  char rest = 0;
  const std::string copy(line);
  // The %c catches trailing text: "ready 1179 2556" converts two values, "ready 1179 2556x" three
  // and is refused. The copy is there because sscanf needs a terminated string.
  if (std::sscanf(copy.c_str(), "ready %d %d%c", &a, &b, &rest) != 2) return false;
  w = a;
  h = b;
  return true;
}

}  // namespace

helperScreen::helperScreen(const token&, std::shared_ptr<Proc> p, std::shared_ptr<Logger> log,
                           const Clock& clock)
    : log_(std::move(log)), clock_(clock), p_(std::move(p)) {}

std::shared_ptr<helperScreen> helperScreen::make(std::shared_ptr<Proc> p, std::shared_ptr<Logger> log,
                                                 const Clock& clock) {
  auto s = std::make_shared<helperScreen>(token{}, std::move(p), std::move(log), clock);
  // The screen owns the hub, so callbacks holding a shared pointer would form a cycle and the
  // destructor would never run.
  std::weak_ptr<helperScreen> weak = s;
  s->video_ = videoHub::make(
      [weak](bool on, videoWant want) {
        if (auto self = weak.lock()) self->applyVideo(on, want);
      },
      [weak] {
        if (auto self = weak.lock()) (void)self->send("key");
      });
  // err_ must be assigned before out_ starts, since the frame reader may reach stopped() and join
  // it at once. Raw pointers suffice because the destructor's close() joins out_, which has joined
  // err_ by then.
  try {
    s->err_ = std::thread([raw = s.get()] { raw->readErrors(); });
    s->out_ = std::thread([raw = s.get()] { raw->readFrames(); });
  } catch (const std::system_error&) {
    // No error reader ever ran, so nobody else would close this latch and its waiters would sit
    // out their time limit.
    if (!s->err_.joinable()) s->errDone_.Close();
    // Without its reader the screen is gone at once.
    s->stopped();
  }
  return s;
}

helperScreen::~helperScreen() { close(); }

std::shared_ptr<Proc> helperScreen::proc() const {
  MutexLock lock(wmu_);
  return p_;
}

Status helperScreen::send(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  // Held for the whole write, so lines from two threads do not mix and CloseIn(), called under the
  // same lock, cannot close the descriptor midway.
  MutexLock lock(wmu_);
  if (!p_ || p_->In() < 0 || !WritePipe(p_->In(), text)) return Fail(gone());
  return OkStatus();
}

void helperScreen::readFrames() {
  // Not null here: p_ is reset only by stopped(), which this thread calls after its loop. That
  // also keeps the descriptor open while the reader uses it.
  std::shared_ptr<Proc> p = proc();
  frameReader reader(p->Out());
  p.reset();
  helperFrame f;
  f.data = video_->buffer();
  while (reader.read(f)) {
    const int w = static_cast<int>(f.width), h = static_cast<int>(f.height);
    // Only picture frames set the size; the header of an 'A' reply must not overwrite it.
    if (f.kind == 'J' || f.kind == 'K' || f.kind == 'D') {
      MutexLock lock(mu_);
      w_ = w;
      h_ = h;
    }
    switch (f.kind) {
      // The queue has one slot, so an answer nobody fetched is thrown out to make room for the
      // newer one.
      case 'A':
        (void)axReply_.TryPop();
        (void)axReply_.TryPush(std::move(f.data));
        break;
      case 'K':
      case 'D':
        video_->publishWire(std::move(f.data), w, h);
        break;
      case 'J':
        f_.put(std::move(f.data), w, h);
        break;
      default:
        break;
    }
    f.data = video_->buffer();
  }
  stopped();
}

void helperScreen::stopped() {
  std::shared_ptr<Proc> p = proc();
  if (p) {
    // Must precede the join: the error reader returns only at the end of its stream, which a
    // living program could hold open for ever.
    p->Kill();
    {
      MutexLock lock(wmu_);
      p->CloseIn();
    }
  }
  if (err_.joinable()) err_.join();
  if (p) (void)p->Wait();
  {
    MutexLock lock(wmu_);
    p_.reset();
  }
  // The last reference held here goes before the frames end, so whoever ended() wakes finds the
  // process let go and send() failing.
  p.reset();
  f_.end(std::nullopt);
}

void helperScreen::readErrors() {
  std::shared_ptr<Proc> p = proc();
  const int fd = p ? p->Err() : -1;
  p.reset();
  std::string line;
  bool tooLong = false;
  char buf[16 * 1024];
  auto take = [&](std::string_view text) {
    int w = 0, h = 0;
    if (readyLine(text, w, h)) {
      {
        MutexLock lock(mu_);
        w_ = w;
        h_ = h;
      }
      // Closed after the size is stored, so a caller woken by ready() can read size() at once.
      ready_.Close();
      return;
    }
    {
      MutexLock lock(mu_);
      problem_ = std::string(text);
    }
    if (log_) log_->Info("devices: simulator helper", {{"says", text}});
  };
  for (;;) {
    const ssize_t got = fd < 0 ? 0 : ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(got));
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      // Past the longest line the rest of it is dropped.
      if (!tooLong) {
        // Never underflows, as line stays within kLongestLine. With 65530 bytes held there is room
        // for 6: of a 10-byte part 6 are kept, and the rest is dropped up to the next newline.
        const size_t room = kLongestLine - line.size();
        line.append(part.substr(0, room));
        if (part.size() > room) tooLong = true;
      }
      if (nl == std::string_view::npos) break;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      take(line);
      line.clear();
      tooLong = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  // A program that dies may leave its last message without a newline; it still counts as the
  // reason.
  if (!line.empty()) take(line);
  errDone_.Close();
}

Result<Frame> helperScreen::next(const Context& ctx, uint64_t after) {
  return f_.next(ctx, after, [this] { (void)send("frame"); });
}

std::pair<int, int> helperScreen::size() const {
  MutexLock lock(mu_);
  return {w_, h_};
}

Status helperScreen::touch(std::string_view phase, double x, double y) {
  // Written as a negated range so that NaN, for which every comparison is false, is refused too.
  if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) return Fail(Error(std::string(kErrOutside)));
  if (phase == "down" && y >= kBottomEdge) TRY(send("edge 3"));
  return send(fmt::format("touch {} {:.4f} {:.4f}", phase, x, y));
}

Status helperScreen::key(int usage, bool shift) {
  // Shift goes down first and up last, so the key's own press and release both fall inside it. The
  // first failed line ends the sequence.
  if (shift) TRY(send(fmt::format("key {} down", kShift)));
  TRY(send(fmt::format("key {} down", usage)));
  TRY(send(fmt::format("key {} up", usage)));
  if (shift) TRY(send(fmt::format("key {} up", kShift)));
  return OkStatus();
}

Status helperScreen::paste() {
  TRY(send(fmt::format("key {} down", kCommand)));
  TRY(send(fmt::format("key {} down", kKeyV)));
  TRY(send(fmt::format("key {} up", kKeyV)));
  return send(fmt::format("key {} up", kCommand));
}

Status helperScreen::button(std::string_view name) {
  if (name != "lock") return Fail(Error(std::string(kErrNoButton)));
  return send("button lock");
}

Status helperScreen::orient(int code) { return send(fmt::format("orient {}", code)); }

void helperScreen::applyVideo(bool on, videoWant want) {
  // Stays locked while sending, so the order of the lines matches the changes of side_. The same
  // side needs only a new bitrate; another side needs a full video line.
  MutexLock lock(vmu_);
  // The program being gone is seen by the viewers through the frames.
  if (!on) {
    // Makes the next wish a full video line, even at the side used before.
    side_ = -1;
    (void)send("video off");
  } else if (want.Side == side_) {
    (void)send(fmt::format("bitrate {}", want.Rate));
  } else {
    side_ = want.Side;
    (void)send(fmt::format("video {} {}", want.Rate, want.Side));
  }
}

std::shared_ptr<videoSub> helperScreen::watchVideo(const videoWant& want) { return video_->subscribe(want); }

Result<std::string> helperScreen::accessibility(const Context& ctx) {
  // One request at a time, since nothing in a reply tells which request it answers. A late reply
  // to an earlier, timed-out request is thrown away before the new one is sent.
  MutexLock lock(amu_);
  (void)axReply_.TryPop();
  TRY(send("ax"));
  auto [wait, cancel] = WithTimeout(ctx, kAnswerWithin, clock_);
  for (;;) {
    Result<size_t> got = WaitAny(wait, {&axReply_, const_cast<Latch*>(&f_.done())});
    if (!got) {
      cancel();
      if (ctx.Done()) return Fail(ctx.Err().error());
      return Fail(Error(std::string(kErrNoElements)));
    }
    // Tried before the end is checked, so an answer that arrived just before the program stopped
    // is still delivered.
    if (auto answer = axReply_.TryPop()) {
      cancel();
      return std::move(*answer);
    }
    if (f_.done().Closed()) {
      cancel();
      return Fail(gone());
    }
  }
}

std::string helperScreen::lastError() const {
  MutexLock lock(mu_);
  return problem_.empty() ? "no reason given" : problem_;
}

void helperScreen::close() {
  // A second caller, the destructor included, waits here until the first is through, so the reader
  // has been joined whenever close() returns.
  std::call_once(closed_, [this] {
    std::shared_ptr<Proc> p = proc();
    if (p) {
      {
        MutexLock lock(wmu_);
        p->CloseIn();
      }
      auto [wait, cancel] = WithTimeout(Context::Background(), kCloseWait, clock_);
      // The closed input asks the program to leave; after two seconds it is killed, as the join
      // below needs its output to end.
      if (!p->Closed().Wait(wait)) p->Kill();
      cancel();
    }
    p.reset();
    // The reader sees the end of the output once the program is gone, lets
    // go of it and ends the frames.
    if (out_.joinable()) out_.join();
    f_.end(std::nullopt);
  });
}

}  // namespace varnel::devices::simulator
