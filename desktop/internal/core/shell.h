// The shell as the core sees it: the desktop app's window host, reached
// over the shell link.
#pragma once

#include <string>

#include "desktop/internal/shelllink/records.h"
#include "internal/base/error.h"

namespace varnel::desktop::core {

class Shell {
 public:
  virtual ~Shell() = default;
  // The status changed.
  virtual void Changed(const shelllink::CoreStatus& status) = 0;
  // The clipboard's text; "" when the shell does not answer.
  virtual std::string Clipboard() = 0;
  // The app's window is in front.
  virtual bool Focused() = 0;
  virtual Status Notify(const shelllink::Notification& n) = 0;
  virtual Status OpenAtLogin(bool on) = 0;
  virtual bool OpensAtLogin() = 0;
  // The folder dialog; "" when the person cancels.
  virtual Result<std::string> PickFolder() = 0;
  // Loads an address in the window and brings it forward.
  virtual void Show(const std::string& address) = 0;
};

}  // namespace varnel::desktop::core
