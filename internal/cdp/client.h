// A Chrome DevTools Protocol client over one websocket: commands answered by
// id, in a flattened target session when one is named, and the browser's
// events handed to one listener on the reader's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"

namespace varnel::net {
class WebSocket;
}

namespace varnel::cdp {

struct Event {
  std::string method;
  RawJson params;
  std::string sessionId;
};

// A command the browser refused: its own message.
extern const Error kErrClosed;  // "cdp: the browser's connection is closed"

class Client {
 public:
  // Called for every event, on the reader's thread; it must not call the
  // client and wait.
  using Listener = std::function<void(const Event&)>;

  // Dials the browser's DevTools websocket (ws://127.0.0.1:<port>/devtools/...).
  static Result<std::unique_ptr<Client>> Dial(const Context& ctx, const std::string& url,
                                              Listener listener = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one command and waits for its answer: the result's JSON text, or
  // the browser's error message. Empty params are sent as {}.
  Result<RawJson> Call(const Context& ctx, const std::string& method, const RawJson& params = {},
                       const std::string& session = "");
  // Ends the connection; calls waiting get kErrClosed.
  void Close();

  struct State;
  explicit Client(std::shared_ptr<State> s);

 private:
  std::shared_ptr<State> s_;
};

}  // namespace varnel::cdp
