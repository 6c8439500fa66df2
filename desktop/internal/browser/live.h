// The tab live view: one remote viewer of a thread's tabs, relayed by the
// hub. The viewer gets the thread's tab lists, a JPEG picture of the shown
// tab each time it has drawn the last one, and the tab's size; its mouse,
// wheel, key and text input becomes DevTools input on the shown tab, and its
// tab commands (open, watch, close, go, history, release) are carried out.
// Presses, wheel turns, typing, navigation and history steps take the tab
// from the agent for the person; moves do not.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "desktop/internal/browser/browser.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace varnel::net {
class WebSocket;
}

namespace varnel::desktop::browser {

// The viewer's connection. Write must take whole messages from several
// threads at once.
class Conn {
 public:
  enum class Type { kText = 1, kBinary = 2 };
  struct Message {
    Type type = Type::kText;
    std::string data;
  };
  virtual ~Conn() = default;
  // One message, or an error once the connection failed or closed.
  virtual Result<Message> Read(const Context& ctx) = 0;
  virtual Status Write(const Context& ctx, Type type, std::string_view data) = 0;
};

// A websocket as a viewer's connection (it takes whole messages from several
// writers at once); `ws` must outlive it.
std::unique_ptr<Conn> WebSocketConn(net::WebSocket& ws);

// Serves one viewer of `thread` until either side ends, showing `tab` first
// when the thread has it: the first error that ended the view, none when the
// tab lists stopped. The caller closes the connection.
Status Stream(Browser& b, const Context& ctx, const std::string& thread, const std::string& tab, Conn& conn);

}  // namespace varnel::desktop::browser
