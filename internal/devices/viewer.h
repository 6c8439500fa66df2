// Live viewers: one websocket conversation through which a person looks at
// this computer's devices (the list, one device's live picture, its event
// log and who holds it) and, with the rights for it, uses them. The
// window's device panel is the local viewer; people elsewhere are relayed
// viewers that arrive through the hub's live tunnel with their grant.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/queue.h"
#include "internal/base/record.h"
#include "internal/base/workers.h"
#include "internal/base/write_deadline.h"
#include "internal/devices/holds.h"
#include "internal/devices/rights.h"
#include "internal/devices/tool.h"
#include "internal/devices/video.h"
#include "internal/link/devices.h"

namespace varnel::devices {

class Manager;
struct screenRef;
class screen;

inline constexpr std::string_view kLivePath = "/desktop/api/devices/live";
// The close code of a viewer that was refused or ended.
inline constexpr int kCloseViewer = 4404;
inline constexpr size_t kLocalReadLimit = 65536;

inline constexpr std::string_view kErrRightsChanged =
    "devices: what you may do with this computer's devices changed; open the panel again";
inline constexpr std::string_view kErrPhoneHere =
    "devices: a phone connected to {} shows only when it is offered there";
inline constexpr std::string_view kErrShotTooLarge = "devices: the screenshot is too large to send";
inline constexpr std::string_view kErrNobodyUsing = "devices: nobody is using this device now";

// The viewer's end of the conversation; a websocket meets it.
class Conn {
 public:
  static constexpr int kText = 1;
  static constexpr int kBinary = 2;
  struct message {
    int type = kText;
    std::string data;
  };
  virtual ~Conn() = default;
  virtual Result<message> Read(const Context& ctx) = 0;
  virtual Status Write(const Context& ctx, int type, std::string_view data) = 0;
  // The viewer was ended while its messages are still read, and the peer
  // is owed a close with `code` and `reason`. A connection whose reads end
  // with the viewer's context needs nothing here; one read under a context
  // of its own sends the close, which ends the read. Called on a task of
  // the viewer once its pictures stopped, never on the thread that ended it.
  virtual void owed(int /*code*/, std::string_view /*reason*/) {}
};

// One command from a viewer. Its keys are matched without regard to case.
struct fromViewer {
  std::string Token;
  int64_t Ref = 0;
  std::optional<ToolCall> Call;
  std::string Type;
  std::vector<std::string> Codecs;
  std::string ID;
  std::string Phase;
  double X = 0;
  double Y = 0;
  std::string Text;
  std::string Name;
};
Status FromJson(const boost::json::value& v, fromViewer& out);
Result<fromViewer> decodeFromViewer(std::string_view text);

// One device that someone other than the computer's own window holds.
struct InUse {
  std::string device;
  std::string name;
  std::string who;
  friend bool operator==(const InUse&, const InUse&) = default;
};
VARNEL_RECORD(InUse, FIELD(device), FIELD(name), FIELD(who));

// "Tapped at …" or "Swiped from … to …" for a touch from (x1, y1) to
// (x2, y2), fractions of the picture.
std::string touchNote(double x1, double y1, double x2, double y2);

// Two rights differ for a viewer when the owner, the here flag, the phones
// or (but for the owner) the shared use changed.
bool rightsDiffer(const access& was, const access& now);

// One open viewer. Made and run by Manager's stream.
class viewer : public std::enable_shared_from_this<viewer> {
 public:
  static constexpr Duration kWrite = seconds(10);
  static constexpr Duration kStep = seconds(10);
  static constexpr Duration kToolLimit = seconds(30);
  static constexpr Duration kListTick = seconds(10);
  static constexpr Duration kPictureRetry = seconds(2);
  static constexpr Duration kPictureGap = milliseconds(40);
  static constexpr Duration kEventTick = seconds(1);
  static constexpr Duration kHolderTick = milliseconds(500);
  static constexpr size_t kMostText = 2000;
  static constexpr size_t kMostShot = 5242880;
  static constexpr Duration kTokenAgain = seconds(30);
  static constexpr Duration kTokenLife = seconds(60);
  static constexpr size_t kTokenChars = 26;
  // The video loop's rates, bits per second, and the relayed side.
  static constexpr int kLocalRate = 12000000;
  static constexpr int kRelayedRate = 3000000;
  static constexpr int kRelayedSide = 1280;
  static constexpr int kLeastRate = 500000;
  static constexpr int kMostRate = 8000000;
  static constexpr Duration kRaiseEvery = seconds(5);

  viewer(Manager& mgr, Conn& c, std::string name, access rights, bool isLocal)
      : m(mgr), conn(c), computer(std::move(name)), acc(std::move(rights)), local(isLocal) {}

  Manager& m;
  Conn& conn;
  const std::string computer;
  const access acc;
  party p;
  // The viewer's number, also its party's conn.
  int64_t number = 0;
  CancelCauseFunc end;
  uint64_t fromSeq = 0;
  const bool local;
  Context ctx = Context::Background();
  Signal wake;

  // Sending, one write at a time under a deadline of 10 s.
  Status send(int type, std::string_view data) VARNEL_EXCLUDES(wmu_);
  void say(const boost::json::value& v);
  void sayText(const std::string& json);
  void problem(const Error& e);
  void problem(std::string_view text) { problem(Error(std::string(text))); }

  void handle(const fromViewer& f);
  bool may(const std::string& id);
  // Runs a step on the watched device with a limit of 10 s.
  void act(const std::function<Status(const Context&, const std::string&)>& step);

  // The tasks: one tells the device list, the watched device's events and
  // its holder; the other sends its pictures.
  void tellers();
  void frames();
  void tellList();
  void tellEvents();
  void tellHolder();

  Status watchOne(const std::string& id);
  // The video loop of a viewer in video mode.
  Status watchVideo(const std::string& id, screen& s, videoScreen& vs);
  void noteTouch(const std::string& device, std::string_view phase, double x, double y);

  std::string watching() const VARNEL_EXCLUDES(mu_);
  bool mayUse(const std::string& id) const VARNEL_EXCLUDES(mu_);
  bool control(const std::string& id);
  void input(const std::function<Status(const Context&, const std::string&)>& step);
  std::string newToken(const std::string& id) VARNEL_EXCLUDES(mu_);
  void takeOver(const std::string& id, const std::string& token);
  void takeBack(const std::string& device) VARNEL_EXCLUDES(mu_);

  // Starts a command's task; joined when the viewer ends.
  void task(std::function<void()> fn);
  void joinTasks() { tasks_.JoinAll(); }

 private:
  // The picture loop in JPEG mode, chosen when the viewer's `video` was
  // askedVideo; it ends when that changes.
  Status jpegLoop(const std::string& id, screen& s, bool askedVideo);

  Mutex wmu_;
  // The writes' deadline, made with the first write: the video loop writes
  // hundreds of packets a second, too many for a timer each.
  std::optional<WriteDeadline> writes_ VARNEL_GUARDED_BY(wmu_);
  mutable Mutex mu_;
  std::string watched_ VARNEL_GUARDED_BY(mu_);
  bool video_ VARNEL_GUARDED_BY(mu_) = false;
  bool acked_ VARNEL_GUARDED_BY(mu_) = true;
  pacer pace_ VARNEL_GUARDED_BY(mu_);
  bool keyAsked_ VARNEL_GUARDED_BY(mu_) = false;
  // The video loop runs and is not skipping to a key frame: acks are only
  // counted, not woken for.
  bool streaming_ VARNEL_GUARDED_BY(mu_) = false;
  bool fingerDown_ VARNEL_GUARDED_BY(mu_) = false;
  double fingerX_ VARNEL_GUARDED_BY(mu_) = 0;
  double fingerY_ VARNEL_GUARDED_BY(mu_) = 0;
  std::vector<std::string> takenBack_ VARNEL_GUARDED_BY(mu_);
  std::string token_ VARNEL_GUARDED_BY(mu_);
  std::string tokenFor_ VARNEL_GUARDED_BY(mu_);
  std::string tokenHolder_ VARNEL_GUARDED_BY(mu_);
  MonoTime tokenAt_ VARNEL_GUARDED_BY(mu_);
  Workers tasks_;
  // Cuts off the picture loop's wait for a frame; set while it waits.
  CancelFunc frameCut_ VARNEL_GUARDED_BY(mu_);
  // What the tellers sent last; theirs alone.
  std::string lastList_;
  std::string lastEventDevice_;
  uint64_t lastEventSeq_ = 0;
  std::string lastHolderID_, lastHolderKey_;
};

}  // namespace varnel::devices
