// A small DevTools-protocol client over one websocket: numbered commands
// answered through a reply slot each, events on a queue of 64 that drops
// the newest when full, so the reader never waits.
#pragma once

#include <boost/json/value.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/queue.h"
#include "internal/base/record.h"

namespace varnel::net {
class WebSocket;
}

namespace varnel::desktop::framerender {

struct cdpError {
  std::string message;
};
VARNEL_RECORD(cdpError, FIELD(message));

struct cdpMsg {
  int64_t id = 0;
  std::string method;
  std::optional<boost::json::value> params;
  std::string sessionId;
  RawJson result;
  std::optional<cdpError> error;
};
VARNEL_RECORD(cdpMsg, FIELD_OMIT(id), FIELD_OMIT(method), FIELD(params), FIELD_OMIT(sessionId),
              FIELD_OMIT(result), FIELD(error));

class Cdp {
 public:
  static Result<std::unique_ptr<Cdp>> Dial(const Context& ctx, const std::string& url);
  ~Cdp();

  template <typename T>
  Status call(const Context& ctx, const std::string& session, const std::string& method,
              std::optional<boost::json::value> params, T* result) {
    RawJson got = TRY(send(ctx, session, method, std::move(params)));
    if (result == nullptr || got.text.empty()) return OkStatus();
    *result = TRY(DecodeJson<T>(got.text));
    return OkStatus();
  }
  Status call(const Context& ctx, const std::string& session, const std::string& method,
              std::optional<boost::json::value> params, std::nullptr_t) {
    TRY(send(ctx, session, method, std::move(params)));
    return OkStatus();
  }
  bool awaitEvent(const Context& ctx, const std::string& session, const std::string& method,
                  Duration timeout);
  // Closes with 1000 and no reason.
  void Close();

 private:
  explicit Cdp(std::unique_ptr<net::WebSocket> conn);
  Result<RawJson> send(const Context& ctx, const std::string& session, const std::string& method,
                       std::optional<boost::json::value> params);
  void read();

  std::unique_ptr<net::WebSocket> conn_;
  Mutex mu_;  // guards next_ and wait_
  int64_t next_ VARNEL_GUARDED_BY(mu_) = 0;
  std::map<int64_t, std::shared_ptr<Queue<cdpMsg>>> wait_ VARNEL_GUARDED_BY(mu_);
  Queue<cdpMsg> events_{64};
  Latch done_;
  std::jthread reader_;
};

// The Riradur server's arguments for a ready file and the proxy's address.
std::vector<std::string> riradurArgs(const std::string& ready, const std::string& proxy);
// The DevTools address from the ready file, looked at every 50 ms for up
// to 15 s; "(it stopped)" once `exited` closes first.
Result<std::string> awaitReady(const Context& ctx, const std::string& ready, const Latch& exited);
// One picture over one DevTools connection.
Result<std::string> cdpShot(const Context& ctx, const std::string& ws, const std::string& page, int width,
                            int height, Duration settle, bool dark);

}  // namespace varnel::desktop::framerender
