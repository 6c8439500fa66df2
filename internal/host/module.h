// A module of the runner: one subsystem's runner side. The composition
// makes it with the Host and its own parts (from the runner's options and
// other modules' interfaces), registers the request kinds it answers under
// its name and calls its hooks; a module never sees the Runner itself.
//
// A module is the one way a kind gets its handler: its handlers() gives one
// line per kind (`h["kind"] = handler;`, a handler several kinds share
// named first), or per family of the request table, and the composition
// registers it with one own(...) line. Every kind of the request table has
// exactly one owner; a kind no module registers gets the stand-in.
#pragma once

#include <string_view>

#include "internal/base/context.h"
#include "internal/host/requests.h"
#include "internal/host/wire.h"

namespace varnel::runner {

class Module {
 public:
  virtual ~Module() = default;
  // The owner name its kinds are registered under ("git", "accounts", ...).
  virtual std::string_view name() const = 0;
  // The request kinds it answers, by kind (or by the family of the table);
  // asked once, by the composition.
  virtual Handlers handlers() { return {}; }

  // Hooks, each called by the runner on every module in the order they
  // were made; all do nothing by default.
  // What the module adds to the hello of a new connection.
  virtual void hello(Hello& hello) { (void)hello; }
  // The hub welcomed a new connection `conn`, before it is reported up;
  // work begun here ends with the connection.
  virtual void welcomed(const Context& conn, const Welcome& welcome) { (void)conn, (void)welcome; }
  // The runner is stopping (its stop, before the threads stop): no new work
  // begins from here on.
  virtual void stopping() {}
  // The runner's shutdown, once the threads stopped.
  virtual void shutdown() {}
  // The runner is going: the module's workers end here, before anything
  // they report to.
  virtual void end() {}
};

}  // namespace varnel::runner
