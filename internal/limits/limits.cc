/*
 * Reads the plan limits of this device's logins, keeps them in a store, and answers requests to
 * read them or to spend a banked reset. Loop and Read go through ReadLimits or ReadOne; ReadOne
 * resolves the login, lets readDue refresh its entry where due, and has shown turn the entry into
 * a reading. mu_ guards the pass and reset state, and cv_ wakes both those waiting for a pass and
 * those waiting for their turn to reset. Reset keeps its turn from the spend until the read after
 * it is done.
 */
#include "internal/limits/limits.h"

#include <re2/re2.h>

#include <algorithm>
#include <random>

#include "internal/base/json.h"
#include "internal/base/scope.h"
#include "internal/base/wait.h"
#include "internal/link/request.h"

namespace varnel::limits {

namespace claude = agent::claude;

const char kLimitsOff[] =
    "This Varnel build does not read this device's logins. Start it with VARNEL_READ_LOGINS=1 to let it.";
const char kResetsOnDevice[] = "Banked resets are read by the Varnel app on the device.";

namespace {

constexpr Duration kFirstPass = seconds(3);
constexpr Duration kLongestWait = minutes(20);
constexpr char kNotReadYet[] = "This account has not been read yet.";
constexpr char kResetUnread[] = "The reset could not be read.";
constexpr char kResetBusy[] = "Another reset is still being spent on this device; try again in a moment.";

template <typename T>
link::Response answer(const T& value) {
  Result<std::string> data = TryEncodeJson(value);
  if (!data) return link::Refuse("The answer could not be sent.");
  return link::Response{.data = RawJson{std::move(*data)}};
}

// The sentences of banked resets that only the person can act on.
bool forThePerson(const Error& err) {
  return err.Is(claude::kErrLoginUnreadable) || err.Is(claude::kErrNeedsRefresh) ||
         err.Is(claude::kErrSignInAgain) || err.message() == kResetsOnDevice;
}

bool before(WallTime now, WallTime t) { return now < t; }
// A default WallTime in an entry means never tried, or not paused.
bool isZero(WallTime t) { return t == WallTime{}; }

}  // namespace

// Doubles base n - 1 times up to max, then adds up to a tenth: a base of 1 minute with n = 3 gives
// 4 minutes, or 4 min 24 s at full jitter. The jitter comes after the cap, so the result can pass
// max by a tenth. Stopping at max also keeps a large n from overflowing.
Duration Backoff(int n, Duration base, Duration max, double jitter) {
  Duration d = base;
  for (int i = 1; i < n && d < max; ++i) d *= 2;
  d = std::min(d, max);
  jitter = std::clamp(jitter, 0.0, 1.0);
  return d + std::chrono::duration_cast<Duration>(
                 std::chrono::duration<double, std::nano>(static_cast<double>(d.count()) / 10 * jitter));
}

Duration SlowDownPause(const Error& err, int n, double jitter) {
  // A wait named in the error wins over the backoff, but is held between 30 seconds and 2 hours: 5
  // seconds becomes 30.
  if (std::optional<Duration> wait = claude::SlowDownWait(err); wait && *wait > Duration::zero()) {
    return std::clamp<Duration>(*wait, seconds(30), hours(2));
  }
  return Backoff(n, minutes(5), minutes(60), jitter);
}

// Loop compares these strings to see whether a pass brought news. The read time is left out, since
// it would differ on each pass, and percent is rounded to one decimal, so 41.23 and 41.24 count as
// the same. The control characters keep neighbouring fields from running together.
std::string Signature(const std::vector<LimitReading>& readings) {
  std::string s;
  for (const LimitReading& r : readings) {
    s += fmt::format("{}\x1f{}\x1f{}\x1e", r.provider, r.account, r.error);
    for (const agent::UsageLimit& l : r.limits) {
      s += fmt::format("{}\x1f{}\x1f{:.1f}\x1f{}\x1e", l.kind, l.label, l.percent, l.resets_at);
    }
    if (r.extras && r.extras->reset_credits)
      s += fmt::format("credits {}\x1e", r.extras->reset_credits->available);
    s += '\x1d';
  }
  return s;
}

Service::Service(ServiceOptions options) : o_(std::move(options)) {
  if (o_.clock == nullptr) o_.clock = &RealClock();
  if (!o_.store) o_.store = std::make_shared<MemStore>();
  if (!o_.random) {
    auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
    // Copies of the lambda share one generator, which is not made for concurrent calls, hence the
    // mutex beside it.
    auto mu = std::make_shared<Mutex>();
    o_.random = [gen, mu] {
      MutexLock l(*mu);
      return std::uniform_real_distribution<double>(0, 1)(*gen);
    };
  }
}

size_t Service::Waiters() {
  MutexLock l(mu_);
  return waiters_;
}

double Service::jitter() const { return o_.random(); }

Duration Service::planInterval(Why why) const {
  switch (why) {
    case Why::kLoop: {
      const Duration every = o_.every > Duration::zero() ? o_.every : minutes(5);
      // Half a minute short of the loop's period, so a pass that comes slightly early still finds
      // the login due: 5 minutes gives 4 min 30 s. The floor is 60 seconds.
      return std::max<Duration>(seconds(60), every - seconds(30));
    }
    case Why::kAsked:
      return seconds(60);
    case Why::kReset:
      return Duration::zero();
  }
  return Duration::zero();
}

void Service::Loop(const Context& ctx) {
  // Zero means the 5 minute default; a negative period turns the loop off.
  const Duration every = o_.every == Duration::zero() ? minutes(5) : o_.every;
  if (every < Duration::zero()) return;
  if (!o_.clock->Sleep(ctx, std::min(every, kFirstPass))) return;
  std::string last;
  // The wait that led to the first pass counts as every, so that an
  // unchanged first pass doubles it (3 s, then 10 min, then 20 min).
  Duration wait = every;
  for (;;) {
    std::string sig = Signature(ReadLimits(ctx, Why::kLoop));
    if (ctx.Done()) return;
    // An empty last, from before the first pass or from a pass without readings, does not count as
    // a change.
    const bool changed = !last.empty() && sig != last;
    if (changed || wait < every) {
      wait = every;
    } else {
      // The cap is the larger of the period and 20 minutes, so a 30 minute period stays at 30
      // instead of being shortened.
      wait = std::min(std::max(every, kLongestWait), 2 * wait);
    }
    last = std::move(sig);
    if (!o_.clock->Sleep(ctx, wait)) return;
  }
}

std::vector<LimitReading> Service::ReadLimits(const Context& ctx, Why why) {
  {
    MutexLock l(mu_);
    if (reading_) {
      // A pass is under way, so this caller shares its result. It waits for the pass number to
      // move, not for reading_ to clear, because another pass may have begun before it wakes. If
      // its own context ends first, it gets an empty list.
      const uint64_t pass = passes_;
      ++waiters_;
      Status waited = CondWait(ctx, l, cv_, [&]() VARNEL_REQUIRES(mu_) { return passes_ != pass; });
      --waiters_;
      if (!waited) return {};
      return readings_;
    }
    reading_ = true;
  }
  std::vector<LimitReading> got;
  for (const Target& t : o_.readers->Targets(ctx)) {
    if (ctx.Done()) break;
    got.push_back(ReadOne(ctx, t.provider, t.account, why));
  }
  const bool whole = !ctx.Done();
  {
    MutexLock l(mu_);
    // A cancelled pass may be partial, so the last whole one is kept; passes_ still moves, or the
    // waiters would sleep on.
    if (whole) readings_ = got;
    reading_ = false;
    ++passes_;
  }
  cv_.notify_all();
  if (!got.empty() && whole && o_.emit) o_.emit(Limits{got});
  return got;
}

LimitReading Service::ReadOne(const Context& ctx, const std::string& provider, const std::string& account,
                              Why why) {
  Result<Login> login = o_.readers->Resolve(provider, account);
  if (!login) {
    return LimitReading{
        .provider = provider, .account = account, .at = o_.clock->Wall(), .error = login.error().message()};
  }
  login->provider = provider;
  login->account = account;
  LimitReading out;
  // The key uses the folder, not the account, so accounts that resolve to one folder share an
  // entry and its pauses. out is filled inside the callback, while the entry is at hand.
  Status st = o_.store->With(ctx, ShareKey(provider, login->key_folder), [&](Entry& e) {
    readDue(ctx, e, *login, why);
    out = shown(e, provider, account);
  });
  if (!st) {
    return LimitReading{
        .provider = provider, .account = account, .at = o_.clock->Wall(), .error = kErrLoginHeld.message()};
  }
  return out;
}

// The plan and Claude's banked resets have separate due times and pauses in the same entry. A
// cancelled read returns before its try is noted, so it neither delays the next one nor counts as
// a failure.
void Service::readDue(const Context& ctx, Entry& e, const Login& login, Why why) {
  const WallTime now = o_.clock->Wall();
  const bool honour = why != Why::kReset;
  const bool claude_login = login.provider == "claude";
  // Outside a reset, both the pause and the interval must have passed: a request 40 seconds after
  // the last try is under its 60 and gets the stored reading.
  if (!(honour && before(now, e.paused)) && (isZero(e.tried) || now - e.tried >= planInterval(why))) {
    Result<PlanRead> plan = o_.readers->ReadPlan(ctx, login);
    if (ctx.Done()) return;
    if (!plan) {
      e.tried = now;
      e.error = plan.error().message();
      // A login never read well is tried again at its next due time.
      if (e.reading) {
        // The earlier reading stays and only the next try moves out: the first failure pauses for
        // 1 minute, the fourth for 8, each plus jitter.
        e.fails += 1;
        e.paused = now + Backoff(e.fails, minutes(1), minutes(30), jitter());
      }
    } else {
      e.reading = Reading{plan->limits, plan->extras, now};
      e.tried = now;
      e.error.clear();
      e.fails = 0;
      e.paused = WallTime{};
      if (!plan->email.empty()) e.email = plan->email;
    }
  }
  if (!claude_login) return;
  if (auto [email, org] = o_.readers->EmailOrg(login); !email.empty()) {
    e.email = email;
    e.org = org;
  }
  // Banked resets are not asked for until the plan has been read well once.
  if (!e.reading || ctx.Done()) return;
  const Duration grants_every = why == Why::kLoop    ? minutes(30)
                                : why == Why::kAsked ? minutes(5)
                                                     : Duration::zero();
  if (honour && before(now, e.grants_paused)) return;
  if (!isZero(e.grants_tried) && now - e.grants_tried < grants_every) return;
  Result<claude::Grants> grants = o_.readers->ResetGrants(ctx, login);
  if (ctx.Done()) return;
  e.grants_tried = now;
  if (!grants) {
    const Error& err = grants.error();
    if (err.Is(claude::kErrReadsSlowDown)) {
      e.grants_fails += 1;
      e.grants_paused = now + SlowDownPause(err, e.grants_fails, jitter());
    } else if (forThePerson(err)) {
      // Old grants are dropped so that the note is what the person sees. There is no pause, so the
      // next due read notices once they have acted.
      e.grants.reset();
      e.grants_note = err.message();
      e.grants_fails = 0;
      e.grants_paused = WallTime{};
    } else {
      e.grants_fails += 1;
      e.grants_paused = now + Backoff(e.grants_fails, minutes(5), minutes(60), jitter());
      // Grants read earlier are still shown, so the error becomes the note only when there are
      // none.
      if (!e.grants) e.grants_note = err.message();
    }
    return;
  }
  e.grants = Grants{grants->Credits, !grants->Next.empty(), now};
  e.grants_note.clear();
  e.grants_fails = 0;
  e.grants_paused = WallTime{};
}

LimitReading Service::shown(const Entry& e, const std::string& provider, const std::string& account) const {
  const WallTime now = o_.clock->Wall();
  LimitReading r{.provider = provider, .account = account, .email = e.email, .org = e.org};
  if (before(now, e.paused)) r.paused_until = e.paused;
  // An error is shown only while there is no reading; after that, a failed refresh shows as an
  // older read time with a pause.
  if (!e.reading) {
    r.error = e.error;
    r.at = e.tried;
    if (e.error.empty()) {
      r.error = kNotReadYet;
      r.at = now;
    }
    return r;
  }
  r.limits = e.reading->limits;
  r.at = e.reading->at;
  agent::PlanExtras extras = e.reading->extras.value_or(agent::PlanExtras{});
  if (provider == "codex") {
    r.resettable = extras.reset_credits && extras.reset_credits->available > 0;
  } else if (provider == "claude") {
    // Claude's credits come from the grants read alone, so any count in the plan's extras is
    // cleared first.
    extras.reset_credits.reset();
    if (e.grants) {
      extras.reset_credits = e.grants->credits;
      r.resettable = e.grants->next;
      r.resets_read_at = e.grants->at;
    }
    r.resets_note = e.grants_note;
    if (before(now, e.grants_paused)) {
      r.resets_paused_until = e.grants_paused;
      if (!e.grants && e.grants_note.empty()) r.resets_note = claude::kErrReadsSlowDown.message();
    }
  }
  if (extras.extra_usage || extras.reset_credits) r.extras = extras;
  return r;
}

void Service::keepReading(const LimitReading& r) {
  MutexLock l(mu_);
  for (LimitReading& have : readings_) {
    // Only replaces a login the last whole pass listed; one it did not list is not added.
    if (have.provider == r.provider && have.account == r.account) have = r;
  }
}

link::Response Service::Read(const Context& ctx, const link::Request& req) {
  if (o_.no_limits) return link::Refuse(kLimitsOff);
  Result<std::optional<LimitsAsk>> ask = link::DecodeSub<LimitsAsk>(req.limits);
  if (!ask) return link::Refuse("The limits request could not be read.");
  ScopedContext c(WithTimeout(ctx, kRequestLimit, *o_.clock));
  if (*ask && !(*ask)->provider.empty()) {
    LimitReading r = ReadOne(c, (*ask)->provider, (*ask)->account, Why::kAsked);
    keepReading(r);
    if (o_.emit) o_.emit(Limits{{r}});
    return answer(Limits{{r}});
  }
  return answer(Limits{ReadLimits(c, Why::kAsked)});
}

Status Service::takeResets(const Context& ctx) {
  MutexLock l(mu_);
  // A wait that ends with the context becomes the busy sentence; resetting_ is then left to its
  // holder.
  if (!CondWait(ctx, l, cv_, [&]() VARNEL_REQUIRES(mu_) { return !resetting_; }))
    return Fail(Error(kResetBusy));
  resetting_ = true;
  return OkStatus();
}

void Service::giveResets() {
  {
    MutexLock l(mu_);
    resetting_ = false;
  }
  // Waiters for a pass share cv_, so waking just one could pick a thread that cannot go on.
  cv_.notify_all();
}

link::Response Service::Reset(const Context& ctx, const link::Request& req) {
  if (o_.no_limits) return link::Refuse(kLimitsOff);
  static const RE2 kKey("^[A-Za-z0-9_-]{1,64}$");
  Result<std::optional<LimitsResetAsk>> ask = link::DecodeSub<LimitsResetAsk>(req.reset);
  // An empty key, or one of 65 characters, is refused before any login is touched.
  if (!ask || !*ask || !RE2::FullMatch((*ask)->key, kKey)) return link::Refuse(kResetUnread);
  ScopedContext c(WithTimeout(ctx, kRequestLimit, *o_.clock));
  // The guard is set up only after the turn is taken, so a refused request cannot give away
  // another's.
  if (Status st = takeResets(c); !st) return link::Refuse(st.error().message());
  // One reset at a time, until its reading is done too.
  ScopeGuard give([this] { giveResets(); });
  Result<std::string> outcome = spendReset(c, **ask);
  if (!outcome) return link::Refuse(outcome.error().message());
  // Reads at once despite pauses and intervals, so the answer shows the limits after the spend.
  LimitReading r = ReadOne(c, (*ask)->provider, (*ask)->account, Why::kReset);
  keepReading(r);
  if (o_.emit) o_.emit(Limits{{r}});
  return answer(LimitsResetDone{*outcome, r});
}

Result<std::string> Service::spendReset(const Context& ctx, const LimitsResetAsk& ask) {
  Login login = TRY(o_.readers->Resolve(ask.provider, ask.account));
  login.provider = ask.provider;
  login.account = ask.account;
  if (ask.provider == "codex") return o_.readers->SpendCodex(ctx, login, ask.key);
  if (ask.provider != "claude") return Fail(Error("Varnel cannot spend this agent's resets."));
  // The stored entry keeps only whether a next grant exists, so the grant to spend is fetched
  // afresh.
  Result<claude::Grants> grants = o_.readers->ResetGrants(ctx, login);
  if (!grants) {
    slowedDown(ctx, login, grants.error());
    return Fail(grants.error());
  }
  // This is an outcome and not an error, so Reset still reads the login again and answers with it.
  if (grants->Next.empty()) return std::string("no_credit");
  Result<std::string> outcome = o_.readers->SpendClaude(ctx, login, grants->Next, ask.key);
  if (!outcome) slowedDown(ctx, login, outcome.error());
  return outcome;
}

void Service::slowedDown(const Context& ctx, const Login& login, const Error& err) {
  // Only an error that carries a wait pauses later grants reads, through the same entry readDue
  // checks.
  if (!claude::SlowDownWait(err)) return;
  const WallTime now = o_.clock->Wall();
  Status st = o_.store->With(ctx, ShareKey("claude", login.key_folder), [&](Entry& e) {
    e.grants_fails += 1;
    e.grants_paused = now + SlowDownPause(err, e.grants_fails, jitter());
  });
  (void)st;  // the pause is a courtesy to the vendor; the spend's own error is what counts
}

}  // namespace varnel::limits
