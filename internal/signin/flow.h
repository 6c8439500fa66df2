// Sign-ins driven from the hub, away from this machine. Each sign-in is a
// flow that runs in the background: a driver starts the agent's own login
// program or protocol, tells the hub through the flow what the person must
// do now, takes what the person typed from the flow's input queue and ends
// with a label for the new login or a sentence saying why it failed.
//
// The flows keep no credentials: what the person types passes through the
// queue to the driver alone and no snapshot carries it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/queue.h"
#include "internal/base/record.h"
#include "internal/base/workers.h"
#include "internal/link/request.h"

namespace varnel::signin {

inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kWaiting = "waiting";
inline constexpr std::string_view kVerifying = "verifying";
inline constexpr std::string_view kSucceeded = "succeeded";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCancelled = "cancelled";

struct AuthStart {
  std::string provider;
  std::string account;
  std::string method;
};
VARNEL_RECORD(AuthStart, FIELD(provider), FIELD_OMIT(account), FIELD_OMIT(method));

struct AuthInput {
  std::string flow;
  std::string code;
  // Present (even empty) when the person sent the fields.
  std::optional<std::map<std::string, std::string>> fields;
  std::string terminal;
};
VARNEL_RECORD(AuthInput, FIELD(flow), FIELD_OMIT(code), FIELD_OMIT(fields), FIELD_OMIT(terminal));

struct AuthMethod {
  std::string id;
  std::string label;
  std::string kind;
  bool operator==(const AuthMethod&) const = default;
};
VARNEL_RECORD(AuthMethod, FIELD(id), FIELD(label), FIELD(kind));

struct AuthField {
  std::string name;
  std::string label;
  bool secret = false;
  bool operator==(const AuthField&) const = default;
};
VARNEL_RECORD(AuthField, FIELD(name), FIELD(label), FIELD_OMIT(secret));

struct AuthInteraction {
  std::string kind;
  std::string url;
  std::string host;
  bool accepts_code = false;
  std::string user_code;
  std::vector<AuthField> fields;
  std::string output;
};
VARNEL_RECORD(AuthInteraction, FIELD(kind), FIELD_OMIT(url), FIELD_OMIT(host), FIELD_OMIT(accepts_code),
              FIELD_OMIT(user_code), FIELD_OMIT(fields), FIELD_OMIT(output));

// What every successful answer carries.
struct AuthFlow {
  std::string flow;
  std::string provider;
  std::string account;
  std::string phase;
  std::string method;
  std::vector<AuthMethod> methods;
  std::optional<AuthInteraction> interaction;
  std::string label;
  std::string error;
  WallTime expires_at;
};
VARNEL_RECORD(AuthFlow, FIELD(flow), FIELD(provider), FIELD_OMIT(account), FIELD(phase), FIELD_OMIT(method),
              FIELD_OMIT(methods), FIELD_OMIT(interaction), FIELD_OMIT(label), FIELD_OMIT(error),
              FIELD(expires_at));

// A failure whose text is a sentence for the person, shown unchanged.
Error AuthFail(std::string sentence);
// The sentence of a failure text, also through wrapping; nothing for other
// errors.
std::optional<std::string> AuthText(const Error& err);

// 24 lower-case hex characters from the system's random source.
std::string NewAuthID();

class Flow {
 public:
  Flow(std::string id, std::string provider, std::string account, WallTime expires);

  const std::string& id() const { return id_; }
  const std::string& provider() const { return provider_; }
  const std::string& account() const { return account_; }

  AuthFlow snapshot() const VARNEL_EXCLUDES(mu_);
  void setMethods(std::vector<AuthMethod> methods, std::string method) VARNEL_EXCLUDES(mu_);
  // A new interaction; the phase becomes "waiting".
  void interact(AuthInteraction interaction) VARNEL_EXCLUDES(mu_);
  // The terminal's text so far, for a terminal interaction only.
  void output(std::string text) VARNEL_EXCLUDES(mu_);
  void setPhase(std::string_view phase) VARNEL_EXCLUDES(mu_);
  // The end; only the first call counts.
  void finish(std::string_view phase, std::string label, std::string error, MonoTime now)
      VARNEL_EXCLUDES(mu_);
  // The next input, or the context's error when it ends first.
  Result<AuthInput> wait(const Context& ctx) { return input_.Pop(ctx); }
  // Hands an input over without waiting; false when the queue was full.
  bool put(AuthInput in) { return input_.TryPush(std::move(in)); }
  // The queue itself, for drivers that wait on several things at once.
  Queue<AuthInput>& inputs() { return input_; }

  const Latch& done() const { return done_; }
  // When the flow ended; nothing while it runs.
  std::optional<MonoTime> ended() const VARNEL_EXCLUDES(mu_);
  void cancel() const;

 private:
  friend class Table;
  const std::string id_;
  const std::string provider_;
  const std::string account_;
  const WallTime expires_;
  Queue<AuthInput> input_{4};
  Latch done_;
  CancelFunc cancel_;  // set once before the flow is shared

  mutable Mutex mu_;
  std::string phase_ VARNEL_GUARDED_BY(mu_){kStarting};
  std::string method_ VARNEL_GUARDED_BY(mu_);
  std::vector<AuthMethod> methods_ VARNEL_GUARDED_BY(mu_);
  std::optional<AuthInteraction> interaction_ VARNEL_GUARDED_BY(mu_);
  std::string label_ VARNEL_GUARDED_BY(mu_);
  std::string error_ VARNEL_GUARDED_BY(mu_);
  std::optional<MonoTime> ended_ VARNEL_GUARDED_BY(mu_);
};

// Shows fields whose values the hub saves and hands back in the provider's
// environment, and waits until an input carries fields (even none); their
// values are not kept. The phase is then "verifying".
Status AskSavedFields(const Context& ctx, Flow& flow, std::vector<AuthField> fields);

// Runs one method: gives the new login's label, or why it failed.
using Driver = std::function<Result<std::string>(const Context&, Flow&)>;

struct Plan {
  std::vector<AuthMethod> methods;
  std::string method;
  Driver run;
};

struct Setup {
  const Clock* clock = &RealClock();
  Duration lifetime = std::chrono::seconds(300);
  Duration keep = std::chrono::seconds(120);
  Duration input_wait = std::chrono::milliseconds(400);
  Duration cancel_wait = std::chrono::seconds(3);
  // Checks the start before a flow is made: an error's text answers it.
  std::function<Status(const AuthStart&)> check;
  // The plan of a start; an error's text answers it.
  std::function<Result<Plan>(const AuthStart&)> plan;
  // Told the provider of every sign-in that succeeded.
  std::function<void(const std::string& provider)> verified;
  // Told of errors that are not sentences for the person.
  std::function<void(const std::string& provider, const Error& err)> log;
};

// The flows of one runner.
class Table {
 public:
  explicit Table(Setup setup);
  // Cancels every flow and waits for their drivers.
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  Result<std::shared_ptr<Flow>> start(const Context& ctx, const AuthStart& start) VARNEL_EXCLUDES(mu_);
  std::shared_ptr<Flow> find(const std::string& id) VARNEL_EXCLUDES(mu_);

  // Answers the four request kinds.
  link::Response handle(const Context& ctx, std::string_view kind, const link::Request& req);

 private:
  void run(const std::shared_ptr<Flow>& flow, const Context& ctx, const Driver& driver);

  const Setup s_;
  Mutex mu_;
  std::map<std::string, std::shared_ptr<Flow>> flows_ VARNEL_GUARDED_BY(mu_);
  // One per flow, reaped as flows start; joined when the table ends.
  Workers runs_;
};

// The built-in methods of a provider in table order; empty for providers
// without a table.
std::vector<AuthMethod> BuiltinMethods(std::string_view provider);
// The id of a provider's default method; "" without a table.
std::string DefaultMethod(std::string_view provider);

// The host name (lower case, no port) of an acceptable sign-in link: https,
// a host, no user information, and a host that is one of `hosts` or under
// one of them. An empty list accepts every host.
std::optional<std::string> AuthURL(std::string_view link, const std::vector<std::string>& hosts);

// A BROWSER script that records the links a login program opens.
class URLCatcher {
 public:
  static Result<std::unique_ptr<URLCatcher>> New();
  ~URLCatcher();
  URLCatcher(const URLCatcher&) = delete;
  URLCatcher& operator=(const URLCatcher&) = delete;

  // "BROWSER=<script>".
  std::string env() const { return "BROWSER=" + dir_ + "/browser"; }
  std::vector<std::string> urls() const;
  const std::string& dir() const { return dir_; }
  // Removes the folder with everything in it.
  void close();

 private:
  explicit URLCatcher(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

// The text in single quotes for /bin/sh, each "'" written as '\''.
std::string ShellQuote(std::string_view text);

}  // namespace varnel::signin
