// A login's plan outside any session: a short-lived `codex app-server` is
// asked who is signed in, how much of the plan's windows is used and how
// many resets are banked, or spends one reset, and is ended again.
//
// The one-off server leads a process group of its own, and the whole group
// is ended on every way out: the limits loop starts one every few minutes,
// and whatever it starts (the person's MCP servers from Codex's
// configuration) must not be left behind each time.
#include <cstdlib>
#include <map>

#include <unicode/unistr.h>
#include <boost/json/object.hpp>

#include "internal/agent/claude/lines.h"
#include "internal/agent/codex/codex.h"
#include "internal/agent/codex/session.h"
#include "internal/agent/group.h"
#include "internal/agent/launch.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/queue.h"
#include "internal/base/scope.h"
#include "internal/base/text.h"
#include "internal/base/workers.h"

namespace varnel::agent::codex {

// Starts an app-server for one task, speaks JSON-RPC lines with it and ends it again, either to
// read a login's plan or to spend a reset. ReadPlan and Reset both run inside withServer, which
// checks the gate, starts the process group, does the initialize handshake and then hands an rpc
// to the work. The calling task writes requests and waits on a queue per id, while a reader task
// matches answers to them; the table of waiting calls is shared under a mutex. PlanError turns the
// resulting errors into sentences by comparing them with the fixed ones below.
const Error kErrNotSignedIn = Error::Sentinel("Codex is not signed in on this device.");
const Error kErrAPIKey = Error::Sentinel("Codex is signed in with an API key here: it has no plan limits.");
const Error kErrNoUsage = Error::Sentinel("Codex did not answer the usage request.");
const Error kErrNoReset = Error::Sentinel("Codex could not spend the reset.");

namespace {

// 16 MiB, the longest line the reader takes from the app-server.
constexpr size_t kMaxLine = 16 << 20;

// Filled from one answer frame. `call` looks at `err` first and uses `result` only without it.
struct rpcAnswer {
  RawJson result;
  std::optional<rpcError> err;
};

// The request side of a one-off app-server: the calling task writes, one
// reader files the answers.
class rpc {
 public:
  explicit rpc(Process* w) : w_(w) {}

  // Sends one request and blocks until the reader files its answer, the output ends or ctx is
  // done. The reader task must be running, since nothing else fills the queue.
  Result<std::string> call(const Context& ctx, const std::string& method, std::string params = {}) {
    // Room for one is enough: the reader removes the entry with the first answer, so a second one
    // with the same id finds no queue.
    auto q = std::make_shared<Queue<rpcAnswer>>(1);
    {
      // The entry is stored before the request is written, so even an immediate answer finds its
      // queue. Holding the lock across both also keeps the ids in the order they are sent.
      MutexLock lock(mu_);
      const std::string key = std::to_string(++next_);
      // The key is the id's JSON text, compared as it stands: the first request has id 1 and waits
      // under "1".
      wait_[key] = q;
      TRY(writeLocked(message{.id = RawJson{key}, .method = method, .params = RawJson{std::move(params)}}));
    }
    auto got = q->Pop(ctx);
    if (!got) {
      // The reader closes the queue when the output ends; other errors, such as a passed deadline,
      // go on unchanged so that callers can still recognise them.
      if (Is(got.error(), varnel::kErrClosed)) return Failf("codex ended");
      return Fail(got.error());
    }
    if (got->err) return Failf("codex: {} ({})", got->err->message, got->err->code);
    return std::move(got->result.text);
  }

  // Carries no id, so nothing is registered and no answer is awaited. The lock keeps the frame
  // from mixing with another one.
  Status notify(const std::string& method) {
    MutexLock lock(mu_);
    return writeLocked(message{.method = method});
  }

  void read(int out_fd, int exit_fd) {
    // Requests and notifications of the app-server are not for this reader.
    (void)claude::eachLine(out_fd, exit_fd, kMaxLine, [this](std::string_view line) {
      auto m = DecodeJson<message>(line);
      // An answer has an id and no method. A request from the server has both and a notification
      // has no id, so both are passed over, as is a line that does not decode.
      if (!m || m->id.empty() || !m->method.empty()) return true;
      std::shared_ptr<Queue<rpcAnswer>> q;
      {
        MutexLock lock(mu_);
        if (auto it = wait_.find(m->id.text); it != wait_.end()) {
          // Taken out under the lock and filled after it is released, so the waiting call wakes
          // without contending for mu_.
          q = std::move(it->second);
          wait_.erase(it);
        }
      }
      if (q) (void)q->TryPush(rpcAnswer{std::move(m->result), std::move(m->error)});
      return true;
    });
    // Waiting calls end with "codex ended".
    std::map<std::string, std::shared_ptr<Queue<rpcAnswer>>> left;
    {
      MutexLock lock(mu_);
      // Emptied in one step, so the queues can be closed without holding the lock.
      left.swap(wait_);
    }
    for (auto& [key, q] : left) q->Close();
  }

 private:
  // The newline ends the frame, as the protocol is one JSON object per line. mu_ must be held, so
  // that frames go out whole and in order.
  Status writeLocked(const message& m) VARNEL_REQUIRES(mu_) {
    if (!w_->WriteStdin(EncodeJson(m) + "\n")) return Failf("codex: write: the app-server's input is closed");
    return OkStatus();
  }

  Process* const w_;
  Mutex mu_;
  std::int64_t next_ VARNEL_GUARDED_BY(mu_) = 0;
  std::map<std::string, std::shared_ptr<Queue<rpcAnswer>>> wait_ VARNEL_GUARDED_BY(mu_);
};

using Work = std::function<Status(const Context&, rpc&)>;

// Every return after the start passes through the guard below, whether the handshake failed, the
// work failed or all went well. The work must finish with the rpc before it returns, because the
// process is gone afterwards.
Status withServer(const Context& ctx, const logins::Gate* gate, const std::string& program,
                  const std::string& home, const std::optional<EnvList>& env, const OneOff& run,
                  const Work& work) {
  const EnvList base = env ? *env : Environ();
  // The gate is asked before anything is started, and about the home folder that Place settles on,
  // not just the one passed in.
  TRY(logins::Check(gate, &base, Place(base, home)));
  const Clock& clock = run.clock ? *run.clock : RealClock();
  // One deadline covers the handshake and the work together; a limit of zero or less means
  // kPlanLimit.
  ScopedContext deadline(WithTimeout(ctx, run.limit > Duration::zero() ? run.limit : kPlanLimit, clock));

  ProcessOptions popts;
  popts.argv = {program.empty() ? "codex" : program, "app-server"};
  popts.env = Env(base, home);
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  popts.dir = tmp && *tmp ? tmp : "/tmp";
  popts.pipe_stdin = true;
  popts.pipe_stdout = true;
  popts.clock = run.clock;
  auto group = NewGroup(std::move(popts));
  // The deadline is not given to the start: it bounds the calls, and the guard below ends the
  // group.
  if (auto st = group->Start(Context::Background()); !st) return Fail(Wrap(st.error(), "codex: start"));
  Process* proc = group->process();
  // Declared before the reader's Workers, because locals go in reverse order and the reader uses
  // `r` until it is joined.
  rpc r(proc);
  Workers reader;
  // Declared after the reader's Workers, so it runs before they are joined:
  // the group goes, the output closes and the reader ends.
  ScopeGuard ender([&group] {
    (void)group->Close(Duration::zero());  // input closed, the whole group killed
    (void)group->Wait();
  });
  TRY(reader.Start([&r, out = proc->StdoutFd(), ex = proc->ExitFd()] { r.read(out, ex); }));
  // The order is fixed: initialize, its answer, the initialized notification, then the work's
  // requests. The wrapping keeps the cause, so PlanError can still recognise a deadline here.
  if (auto st = r.call(deadline, "initialize", initializeParams()); !st) {
    return Fail(Wrap(st.error(), "codex: initialize"));
  }
  TRY(r.notify("initialized"));
  return work(deadline, r);
}

struct accountRecord {
  std::string type;
  std::string email;
};
VARNEL_RECORD(accountRecord, FIELD(type), FIELD(email));
struct accountAnswer {
  std::optional<accountRecord> account;
};
VARNEL_RECORD(accountAnswer, FIELD(account));

// Returns the account's email, trimmed and in lower case: " ABC " becomes "abc". A failed call
// becomes kErrNoUsage whatever its cause, an answer without an account means not signed in, and an
// API key login is refused.
Result<std::string> signedIn(const Context& ctx, rpc& r) {
  auto got = r.call(ctx, "account/read", "{}");
  if (!got) return Fail(kErrNoUsage);
  auto a = DecodeJson<accountAnswer>(*got);
  if (!a || !a->account) return Fail(kErrNotSignedIn);
  if (a->account->type == "apiKey") return Fail(kErrAPIKey);
  std::string lower;
  const std::string_view email = TrimUnicodeSpace(a->account->email);
  icu::UnicodeString::fromUTF8(icu::StringPiece(email.data(), static_cast<int32_t>(email.size())))
      .toLower()
      .toUTF8String(lower);
  return lower;
}

// The entries by limit id stay plain JSON values. Only "codex" is converted later, so an
// unfamiliar shape under another id does not spoil the whole answer.
struct limitsRead {
  rateSnapshot rateLimits;
  std::map<std::string, boost::json::value> rateLimitsByLimitId;
  RawJson rateLimitResetCredits;
};
VARNEL_RECORD(limitsRead, FIELD(rateLimits), FIELD(rateLimitsByLimitId), FIELD(rateLimitResetCredits));

struct outcomeAnswer {
  std::string outcome;
};
VARNEL_RECORD(outcomeAnswer, FIELD(outcome));

// Maps the app-server's names to those of Reset; an unfamiliar one becomes "unconfirmed" and not a
// failure.
std::string outcomeOf(std::string_view o) {
  if (o == "reset") return "reset";
  if (o == "noCredit") return "no_credit";
  if (o == "nothingToReset") return "nothing_to_reset";
  if (o == "alreadyRedeemed") return "already_redeemed";
  return "unconfirmed";
}

}  // namespace

// `out` is filled step by step, and a failure only adds `err`. An email already read is thus still
// returned when the limits request fails.
PlanRead ReadPlan(const Context& ctx, const logins::Gate* gate, const std::string& program,
                  const std::string& home, const std::optional<EnvList>& env, const OneOff& run) {
  PlanRead out;
  Status st = withServer(ctx, gate, program, home, env, run, [&out](const Context& c, rpc& r) -> Status {
    out.email = TRY(signedIn(c, r));
    // Replaces the cause with the fixed sentence, which PlanError finds by identity.
    auto got = r.call(c, "account/rateLimits/read");
    if (!got) return Fail(kErrNoUsage);
    auto read = DecodeJson<limitsRead>(*got);
    if (!read) return Fail(kErrNoUsage);
    rateSnapshot snap = read->rateLimits;
    if (auto it = read->rateLimitsByLimitId.find("codex"); it != read->rateLimitsByLimitId.end()) {
      auto own = FromJson<rateSnapshot>(it->second);
      // Codex's own entry replaces the general snapshot as a whole, but only if it has a window.
      // If the general one has both windows and the entry only a primary, the result has no
      // secondary; the two are never mixed.
      if (own && (own->primary || own->secondary)) {
        snap.primary = own->primary;
        snap.secondary = own->secondary;
        snap.rateLimitReachedType = own->rateLimitReachedType;
      }
    }
    out.limits = planLimits(snap);
    // A missing field and a literal null both leave extras unset, unlike a reported count of none.
    if (!read->rateLimitResetCredits.empty() && read->rateLimitResetCredits.text != "null") {
      // Banked resets are reported whenever Codex gives them, none left included.
      out.extras = PlanExtras{.reset_credits =
                                  resetCreditsOf(read->rateLimitResetCredits.text).value_or(ResetCredits{})};
    }
    // Checked last, so the email and the banked resets are already in `out` when no window is
    // reported.
    if (out.limits.empty()) return Fail(kErrNoUsage);
    return OkStatus();
  });
  if (!st) out.err = st.error();
  return out;
}

Result<std::string> Reset(const Context& ctx, const logins::Gate* gate, const std::string& program,
                          const std::string& home, const std::optional<EnvList>& env, const std::string& key,
                          const OneOff& run) {
  // Refused before any process is started.
  if (key.empty()) return Failf("codex: a reset needs a key");
  std::string outcome;
  Status st = withServer(ctx, gate, program, home, env, run, [&](const Context& c, rpc& r) -> Status {
    // The email is dropped here; the call serves to stop a missing or API key login before the
    // consume request goes out.
    TRY(signedIn(c, r));
    auto got = r.call(c, "account/rateLimitResetCredit/consume",
                      WriteJson(boost::json::object{{"idempotencyKey", key}}));
    if (!got) return Fail(kErrNoReset);
    auto a = DecodeJson<outcomeAnswer>(*got);
    if (!a) return Fail(kErrNoReset);
    outcome = outcomeOf(a->outcome);
    return OkStatus();
  });
  if (!st) return Fail(st.error());
  return outcome;
}

std::string PlanError(const std::optional<Error>& err) {
  if (!err) return "";
  // The fixed errors come first and are matched with Is, so a wrapped one still gives the bare
  // sentence without its prefixes.
  for (const Error* fixed : {&kErrNotSignedIn, &kErrAPIKey, &kErrNoUsage, &kErrNoReset, &logins::kErrClosed,
                             &logins::kErrScratchHome}) {
    if (err->Is(*fixed)) return fixed->message();
  }
  const std::string& text = err->message();
  // A program that could not be started is recognised by the error's text or by kErrNotExist.
  if (text.find("executable file not found") != std::string::npos ||
      text.find("No such file or directory") != std::string::npos || err->Is(kErrNotExist)) {
    return "Codex is not installed on this device.";
  }
  if (err->Is(kErrDeadlineExceeded))
    return fmt::format("Codex did not answer in {}.", FormatDuration(kPlanLimit));
  return "Codex did not answer the usage request.";
}

// An empty variable counts as unset at each step. With no home given, no CODEX_HOME and HOME=/h
// the result is "/h/.codex". The process's own environment is read only when `env` is absent.
std::string Place(const std::optional<EnvList>& env, const std::string& home) {
  if (!home.empty()) return home;
  const EnvList list = env ? *env : Environ();
  if (std::string own = envValue(list, "CODEX_HOME"); !own.empty()) return own;
  std::string user = envValue(list, "HOME");
  if (user.empty()) user = HomeDir();
  return user + "/.codex";
}

}  // namespace varnel::agent::codex
