// The remote screen server: serves people who watch this computer from
// elsewhere, one viewer per websocket relayed by the hub, each with a
// picture stream of its own under a small acknowledgement window.
//
// The viewer protocol. From the viewer, JSON: "watch" {codecs} first (other
// messages before it are ignored), "ack" after each picture handled, "key"
// for a picture that starts anew, and in control mode "pointer", "wheel",
// "press", "text" (Input). To the viewer: "screen" {width, height, codec,
// mode, control} before the first picture and each change of size; JPEG
// pictures as binary messages; H.264 as 'K' or 'D' and the access unit;
// "problem" when control is not allowed now. Refusals close with 4400,
// endings with 4410, with a reason a person can read.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/link/request.h"
#include "internal/net/websocket.h"
#include "internal/screen/source.h"

namespace varnel::screen {

inline constexpr int kCloseRefused = 4400;
inline constexpr int kCloseEnded = 4410;

// One viewer as the indicator and the window see it.
struct Viewer {
  std::string id;
  std::string name;
  bool control = false;
};
VARNEL_RECORD(Viewer, FIELD(id), FIELD(name), FIELD(control));

// The remote-desktop switch.
class Switch {
 public:
  virtual ~Switch() = default;
  virtual bool On() = 0;
};

// Shows the person at this computer who watches. Called with the server's
// lock held: it must not call back into the server. An error refuses the
// viewer being added.
class Indicator {
 public:
  virtual ~Indicator() = default;
  virtual Status Show(const std::vector<Viewer>& viewers) = 0;
};

// The viewer's websocket.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Status Close(int code, std::string_view reason) = 0;
  virtual Result<net::Message> Read(const Context& ctx) = 0;
  virtual Status Write(const Context& ctx, net::MessageType type, std::string_view data) = 0;
};

// A viewer's connection on a websocket, as the runner's tunnel brings it.
class WebSocketConn final : public Conn {
 public:
  explicit WebSocketConn(net::WebSocket& ws) : ws_(ws) {}
  Status Close(int code, std::string_view reason) override;
  Result<net::Message> Read(const Context& ctx) override { return ws_.Read(ctx); }
  Status Write(const Context& ctx, net::MessageType type, std::string_view data) override;

 private:
  net::WebSocket& ws_;
};

struct ServerOptions {
  std::shared_ptr<screen::Source> Source;
  std::shared_ptr<screen::Switch> Switch;
  std::shared_ptr<screen::Indicator> Indicator;
  std::string Platform;
  screen::Access Access;
  std::string Note;
  const Clock* clock = nullptr;  // times the once-a-second check and writes
};

// A reason of at most 123 bytes: longer ones keep their first 120 bytes,
// never cutting a character, and "…".
std::string ShortReason(std::string_view reason);

// The viewer's input as the server passes it on: a "text" keeps at most
// its first 2000 bytes, ending on a whole character.
Input CutText(Input in);

class Server {
 public:
  explicit Server(ServerOptions o);
  ~Server();

  // Serves one viewer until it leaves or is ended; always an error. Closes
  // of its own come back as net::CloseError with their code and reason.
  varnel::Status Serve(const Context& ctx, const std::string& id, const link::ScreenAsk& ask, Conn& conn);
  link::DesktopStatus Status();
  bool On();
  std::vector<Viewer> Viewers();
  // One viewer, or all when `id` is empty.
  void End(const std::string& id);
  // Ends every viewer when the switch is off or missing.
  void SwitchChanged();

  struct Watching;

 private:
  varnel::Status add(const std::shared_ptr<Watching>& v) VARNEL_EXCLUDES(mu_);
  void remove(const std::shared_ptr<Watching>& v) VARNEL_EXCLUDES(mu_);
  std::vector<Viewer> sorted() VARNEL_REQUIRES(mu_);

  const ServerOptions o_;
  const Clock* const clock_;
  Mutex mu_;
  std::map<std::string, std::shared_ptr<Watching>> viewers_ VARNEL_GUARDED_BY(mu_);
};

}  // namespace varnel::screen
