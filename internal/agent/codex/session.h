// One live `codex app-server` child: its requests and their answers, the
// approvals it asked for, the turn under way and its reader. Made only by
// Runner::Start.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/codex/codex.h"
#include "internal/agent/group.h"
#include "internal/base/mutex.h"
#include "internal/base/queue.h"
#include "internal/base/record.h"
#include "internal/base/workers.h"

namespace varnel::agent::codex {

struct rpcError {
  std::int64_t code = 0;
  std::string message;
};
VARNEL_RECORD(rpcError, FIELD(code), FIELD(message));

// The error of an answer: "%s (%d)".
Error errorOf(const rpcError& e);

// One line in either direction; every member is left out when empty and no
// "jsonrpc" member is ever written.
struct message {
  RawJson id;
  std::string method;
  RawJson params;
  RawJson result;
  std::optional<rpcError> error;
};
VARNEL_RECORD(message, FIELD_OMIT(id), FIELD_OMIT(method), FIELD_OMIT(params), FIELD_OMIT(result),
              FIELD_OMIT(error));

// The `turn` member of the turn notifications and of a turn's answer.
struct turnError {
  std::string message;
};
VARNEL_RECORD(turnError, FIELD(message));

struct turnRecord {
  std::string id;
  std::string status;
  std::optional<turnError> error;
};
VARNEL_RECORD(turnRecord, FIELD(id), FIELD(status), FIELD(error));

struct turnParams {
  turnRecord turn;
};
VARNEL_RECORD(turnParams, FIELD(turn));

// The params of "initialize", the same for sessions and one-off runs.
std::string initializeParams();

// The id as given to people and as calls are filed: surrounding double
// quotes trimmed.
std::string idKey(const RawJson& id);

// One outstanding request of the adapter.
struct pending {
  std::shared_ptr<Queue<message>> answer;  // null when no caller waits
  std::optional<Event> taken;              // emitted when the answer has no error
  std::function<std::vector<Event>(std::string_view result)> then;
};

class session final : public Session, public Steerer, public PIDer {
 public:
  static Result<std::unique_ptr<session>> start(const Context& ctx, const Runner& r, const StartOptions& o);
  session(const Runner& r, std::unique_ptr<Group> group, const StartOptions& o);
  ~session() override;

  Status Close() override;
  std::shared_ptr<EventQueue> Events() override { return events_; }
  Status Interrupt(const Context& ctx) override;
  Status Reply(const Context& ctx, const std::string& request_id, const Answer& answer) override;
  Status Send(const Context& ctx, const std::string& text) override;
  Status SetMode(const Context& ctx, const Mode& mode) override;
  Status SetModel(const Context& ctx, const std::string& model, const std::string& effort) override;
  SessionAbilities abilities() override { return {.steerer = this, .pider = this}; }

  Status Steer(const Context& ctx, const std::string& request_id, const std::string& text) override;
  int PID() override;

 private:
  Status write(const message& m) VARNEL_EXCLUDES(mu_);
  Status writeLocked(const message& m) VARNEL_REQUIRES(mu_);
  // A request whose answer is awaited: the answer's result, or its error.
  Result<std::string> call(const Context& ctx, const std::string& method, std::string params,
                           std::optional<Event> taken = std::nullopt);
  // The same, giving the whole answer so that callers can read its error.
  Result<message> exchange(const Context& ctx, const std::string& method, std::string params,
                           std::optional<Event> taken);
  void askLimits() VARNEL_EXCLUDES(mu_);

  void read(int out_fd, int exit_fd);
  void handle(std::string_view line);
  void request(const message& m);
  void answered(const message& m);
  void follow(const std::string& method, std::string_view params) VARNEL_EXCLUDES(mu_);
  void turnStarted(const std::string& turn_id) VARNEL_REQUIRES(mu_);
  void emit(Event e);

  // Constant after construction.
  const Clock* clock_;
  const Duration answer_wait_;
  std::unique_ptr<Group> group_;
  std::shared_ptr<EventQueue> events_;
  Latch done_;

  // A write stuck on a child that does not read holds mu_: the closed mark
  // is atomic so that Close never waits for it, and its kill unblocks it.
  std::atomic<bool> closed_{false};
  Mutex mu_;  // every field below and every write to the child
  std::int64_t next_id_ VARNEL_GUARDED_BY(mu_) = 0;
  std::map<std::string, std::shared_ptr<pending>> calls_ VARNEL_GUARDED_BY(mu_);
  std::map<std::string, RawJson> asks_ VARNEL_GUARDED_BY(mu_);
  std::string thread_id_ VARNEL_GUARDED_BY(mu_);
  std::string turn_id_ VARNEL_GUARDED_BY(mu_);
  std::string ended_ VARNEL_GUARDED_BY(mu_);
  Mode mode_ VARNEL_GUARDED_BY(mu_);
  std::string model_ VARNEL_GUARDED_BY(mu_);
  std::string effort_ VARNEL_GUARDED_BY(mu_);

  Workers workers_;  // the reader; joined without a bound
};

}  // namespace varnel::agent::codex
