// One running ACP agent: its JSON-RPC framing, its reader, its turns and
// what it offered. Made only by Start.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/agent/acp/acp.h"
#include "internal/agent/group.h"
#include "internal/base/mutex.h"
#include "internal/base/queue.h"
#include "internal/base/workers.h"

namespace varnel::agent::acp {

// The JSON-RPC envelope of every line in both directions; members are left
// out when empty.
struct message {
  std::optional<boost::json::value> id;
  std::string method;
  std::optional<boost::json::value> params;
  std::optional<boost::json::value> result;
  std::optional<boost::json::value> error;
};

// The error output: keeps the first `max` bytes and hands each complete
// line to a callback, outside its lock.
class limitedWriter {
 public:
  limitedWriter(size_t max, std::function<void(const std::string&)> line)
      : max_(max), line_(std::move(line)) {}
  void Write(std::string_view data) VARNEL_EXCLUDES(mu_);
  std::string String() const VARNEL_EXCLUDES(mu_);

 private:
  const size_t max_;
  const std::function<void(const std::string&)> line_;
  mutable Mutex mu_;
  std::string kept_ VARNEL_GUARDED_BY(mu_);
  std::string partial_ VARNEL_GUARDED_BY(mu_);
};

// One open permission request: the agent's id to answer with, and option
// kind to option id (the first of each kind wins).
struct ask {
  boost::json::value id;
  std::map<std::string, std::string> options;
};

using slot = Queue<message>;

class session final : public Session, public PIDer {
 public:
  session(Spec spec, std::unique_ptr<Group> group);
  ~session() override;

  Status Close() override;
  std::shared_ptr<EventQueue> Events() override { return events_; }
  Status Interrupt(const Context& ctx) override;
  Status Reply(const Context& ctx, const std::string& request_id, const Answer& answer) override;
  Status Send(const Context& ctx, const std::string& text) override;
  Status SetMode(const Context& ctx, const Mode& mode) override;
  Status SetModel(const Context& ctx, const std::string& model, const std::string& effort) override;
  SessionAbilities abilities() override { return {.pider = this}; }
  int PID() override;

  // The handshake of Start after the child runs; the session is closed by
  // the caller on failure.
  Status handshake(const Context& ctx, const StartOptions& opts);
  // Starts the reader and the error-output pump.
  Status startReader();

 private:
  // Framing.
  Status write(message m) VARNEL_EXCLUDES(mu_);
  Result<std::pair<std::string, std::shared_ptr<slot>>> request(const std::string& method,
                                                                boost::json::value params)
      VARNEL_EXCLUDES(mu_);
  void forget(const std::string& id) VARNEL_EXCLUDES(mu_);
  Result<boost::json::value> callFor(const Context& ctx, const std::string& method, boost::json::value params,
                                     Duration limit);
  Result<boost::json::value> call(const Context& ctx, const std::string& method, boost::json::value params);
  void emit(Event e) VARNEL_EXCLUDES(emitMu_);
  void offer() VARNEL_EXCLUDES(mu_);
  std::vector<std::string> servers() const;
  Event event(std::string_view kind) const;
  Duration limit() const;

  // Reading.
  void read(int out_fd, int exit_fd);
  void handleLine(const std::string& line);
  void sawLine(const std::string& line) VARNEL_EXCLUDES(mu_);
  void finish();
  Status authenticate(const Context& ctx);

  // Turns (turn.cc).
  void update(const boost::json::value& params);
  void asked(const message& m);
  void turnDone(const message& m);
  void flush() VARNEL_EXCLUDES(mu_);
  Status answer(const boost::json::value& id, const std::map<std::string, std::string>& options, bool allow,
                bool always);
  void sawCost(const std::string& currency, double amount) VARNEL_EXCLUDES(mu_);

  // Modes, models and configuration options (config.cc).
  void takeOffer(const boost::json::object& answer, bool resumed) VARNEL_EXCLUDES(mu_);
  void applyConfig(std::map<std::string, ConfigOption> cfg, bool refresh) VARNEL_REQUIRES(mu_);
  bool followConfig(const boost::json::value* raw) VARNEL_EXCLUDES(mu_);
  Status setOption(const Context& ctx, const std::string& id, const std::string& value);
  Status setModelOption(const Context& ctx, const std::string& model, const std::string& effort);
  Status setMode(const Context& ctx, const Mode& mode);
  std::string modelID(const std::string& model, const std::string& effort) VARNEL_REQUIRES(mu_);

  // Constant after construction.
  const Spec spec_;
  const Clock* clock_;
  std::unique_ptr<Group> group_;
  std::shared_ptr<EventQueue> events_;
  limitedWriter stderr_;
  const std::string tag_;

  Latch done_;  // the reader has ended

  Mutex emitMu_;
  bool ended_ VARNEL_GUARDED_BY(emitMu_) = false;

  mutable Mutex mu_;  // the session state and each write to the child's input
  bool closed_ VARNEL_GUARDED_BY(mu_) = false;
  long long nextID_ VARNEL_GUARDED_BY(mu_) = 0;
  std::map<std::string, std::shared_ptr<slot>> calls_ VARNEL_GUARDED_BY(mu_);
  std::map<std::string, ask> asks_ VARNEL_GUARDED_BY(mu_);
  std::string sessionID_ VARNEL_GUARDED_BY(mu_);
  bool loading_ VARNEL_GUARDED_BY(mu_) = false;
  std::string signIn_ VARNEL_GUARDED_BY(mu_);
  std::vector<std::string> offered_ VARNEL_GUARDED_BY(mu_);
  bool allowAll_ VARNEL_GUARDED_BY(mu_) = false;
  std::string defModel_ VARNEL_GUARDED_BY(mu_);
  std::string model_ VARNEL_GUARDED_BY(mu_);
  std::string effort_ VARNEL_GUARDED_BY(mu_);
  std::set<std::string> ids_ VARNEL_GUARDED_BY(mu_);
  std::vector<ModelOption> models_ VARNEL_GUARDED_BY(mu_);
  std::vector<Command> commands_ VARNEL_GUARDED_BY(mu_);
  std::string text_ VARNEL_GUARDED_BY(mu_);
  std::map<std::string, ConfigOption> cfg_ VARNEL_GUARDED_BY(mu_);
  std::map<std::string, std::string> effortValues_ VARNEL_GUARDED_BY(mu_);
  double cost_ VARNEL_GUARDED_BY(mu_) = 0;
  double costBase_ VARNEL_GUARDED_BY(mu_) = 0;
  bool costSeen_ VARNEL_GUARDED_BY(mu_) = false;
  bool resumed_ VARNEL_GUARDED_BY(mu_) = false;

  // The reader, the error pump, the turn waiters and the sign-in watcher.
  // Always joined without a bound.
  Workers workers_;
};

// A JSON object member as text; "" when absent or not a text.
std::string str(const boost::json::value* v, std::string_view key);
// A JSON object member; null when absent or v is not an object.
const boost::json::value* member(const boost::json::value* v, std::string_view key);
// An array member's items; empty when absent.
const boost::json::array& items(const boost::json::value* v, std::string_view key);
// A JSON-RPC id's text, surrounding double quotes trimmed.
std::string idText(const boost::json::value& id);
// A number member as a double; 0 when absent.
double number(const boost::json::value* v, std::string_view key);

}  // namespace varnel::agent::acp
