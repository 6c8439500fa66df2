#include "internal/signin/flow.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include <boost/url/parse.hpp>

#include "internal/base/file.h"
#include "internal/base/random.h"
#include "internal/base/reason.h"
#include "internal/base/text.h"

namespace varnel::signin {
namespace {

const Error kErrAuthText = Error::Sentinel("sign-in failure text");

constexpr std::string_view kGone = "That sign-in is not running any more. Start it again.";

struct MethodRow {
  std::string_view provider;
  AuthMethod method;
  bool default_method = false;
};

const std::vector<MethodRow>& methodRows() {
  static const std::vector<MethodRow> rows = {
      {"claude", {"claudeai", "Claude subscription", "browser"}, true},
      {"claude", {"console", "Anthropic Console", "browser"}, false},
      {"claude", {"sso", "Single sign-on", "browser"}, false},
      {"codex", {"chatgptDeviceCode", "ChatGPT account", "device_code"}, true},
      {"codex", {"apiKey", "API key", "credentials"}, false},
      {"gemini", {"key", "Gemini API key", "credentials"}, true},
      {"antigravity", {"google", "Google account", "browser"}, true},
  };
  return rows;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

Error AuthFail(std::string sentence) { return Error::WithCause(std::move(sentence), kErrAuthText); }

std::optional<std::string> AuthText(const Error& err) {
  // The sentence is the message of the error that wraps the marker itself,
  // wherever it sits in the chain.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    const Error* c = e->cause();
    if (c != nullptr && c->cause() == nullptr && c->Is(kErrAuthText)) return e->message();
  }
  return std::nullopt;
}

std::string NewAuthID() { return RandomHex(12); }

Flow::Flow(std::string id, std::string provider, std::string account, WallTime expires)
    : id_(std::move(id)), provider_(std::move(provider)), account_(std::move(account)), expires_(expires) {}

AuthFlow Flow::snapshot() const {
  MutexLock lock(mu_);
  AuthFlow f{.flow = id_,
             .provider = provider_,
             .account = account_,
             .phase = phase_,
             .method = method_,
             .methods = methods_,
             .label = label_,
             .error = error_,
             .expires_at = expires_};
  if (phase_ == kWaiting) f.interaction = interaction_;
  return f;
}

void Flow::setMethods(std::vector<AuthMethod> methods, std::string method) {
  MutexLock lock(mu_);
  methods_ = std::move(methods);
  method_ = std::move(method);
}

void Flow::interact(AuthInteraction interaction) {
  MutexLock lock(mu_);
  if (ended_) return;
  interaction_ = std::move(interaction);
  phase_ = kWaiting;
}

void Flow::output(std::string text) {
  MutexLock lock(mu_);
  if (interaction_ && interaction_->kind == "terminal") interaction_->output = std::move(text);
}

void Flow::setPhase(std::string_view phase) {
  MutexLock lock(mu_);
  if (!ended_) phase_ = phase;
}

Status AskSavedFields(const Context& ctx, Flow& flow, std::vector<AuthField> fields) {
  flow.interact(AuthInteraction{.kind = "credentials", .fields = std::move(fields)});
  for (;;) {
    AuthInput in = TRY(flow.wait(ctx));
    if (in.fields) break;
  }
  flow.setPhase(kVerifying);
  return OkStatus();
}

void Flow::finish(std::string_view phase, std::string label, std::string error, MonoTime now) {
  {
    MutexLock lock(mu_);
    if (ended_) return;
    phase_ = phase;
    label_ = std::move(label);
    error_ = std::move(error);
    ended_ = now;
    interaction_.reset();
  }
  done_.Close();
}

std::optional<MonoTime> Flow::ended() const {
  MutexLock lock(mu_);
  return ended_;
}

void Flow::cancel() const {
  if (cancel_) cancel_();
}

Table::Table(Setup setup) : s_(std::move(setup)) {}

Table::~Table() {
  {
    MutexLock lock(mu_);
    for (auto& [id, flow] : flows_) flow->cancel();
  }
  (void)runs_.JoinAll();  // without a bound every run has ended
}

Result<std::shared_ptr<Flow>> Table::start(const Context& ctx, const AuthStart& start) {
  if (s_.check) TRY(s_.check(start));
  const WallTime expires =
      s_.clock->Wall() + std::chrono::duration_cast<std::chrono::system_clock::duration>(s_.lifetime);
  auto flow = std::make_shared<Flow>(NewAuthID(), start.provider, start.account, expires);
  if (!s_.plan) return Fail(AuthFail("Varnel cannot sign this agent in."));
  Plan plan = TRY(s_.plan(start));
  flow->setMethods(plan.methods, plan.method);

  // The flow outlives its request: it keeps the request's values but not
  // its end, and lasts its lifetime at most.
  auto [fctx, cancel] = WithDeadline(WithoutCancel(ctx), s_.clock->Now() + s_.lifetime, *s_.clock);
  flow->cancel_ = cancel;
  std::vector<std::shared_ptr<Flow>> older;
  {
    MutexLock lock(mu_);
    const MonoTime now = s_.clock->Now();
    for (auto it = flows_.begin(); it != flows_.end();) {
      const std::shared_ptr<Flow>& f = it->second;
      if (f->provider() == start.provider && f->account() == start.account) f->cancel();
      const std::optional<MonoTime> ended = f->ended();
      if (ended && now - *ended > s_.keep) {
        it = flows_.erase(it);
      } else {
        ++it;
      }
    }
    flows_[flow->id()] = flow;
    Status started =
        runs_.Start([this, flow, fctx, run = std::move(plan.run)] { this->run(flow, fctx, run); });
    if (!started) {
      flows_.erase(flow->id());
      cancel();
      return Fail(AuthFail("The sign-in could not start. Try again."));
    }
  }
  return flow;
}

void Table::run(const std::shared_ptr<Flow>& flow, const Context& ctx, const Driver& driver) {
  Result<std::string> label = driver ? driver(ctx, *flow) : Fail(Error("no driver for this sign-in"));
  const MonoTime now = s_.clock->Now();
  const Status ended = ctx.Err();
  if (label) {
    if (s_.verified) s_.verified(flow->provider());
    flow->finish(kSucceeded, std::move(*label), "", now);
  } else if (label.error().Is(kErrDeadlineExceeded) || (!ended && ended.error().Is(kErrDeadlineExceeded))) {
    flow->finish(kFailed, "", "The sign-in took too long. Start it again.", now);
  } else if (label.error().Is(kErrCanceled) || ctx.Done()) {
    flow->finish(kCancelled, "", "", now);
  } else if (std::optional<std::string> text = AuthText(label.error())) {
    flow->finish(kFailed, "", std::move(*text), now);
  } else {
    if (s_.log) s_.log(flow->provider(), label.error());
    flow->finish(kFailed, "", "The sign-in did not finish: " + firstLine(label.error().message()), now);
  }
  flow->cancel();
}

std::shared_ptr<Flow> Table::find(const std::string& id) {
  MutexLock lock(mu_);
  auto it = flows_.find(id);
  return it == flows_.end() ? nullptr : it->second;
}

link::Response Table::handle(const Context& ctx, std::string_view kind, const link::Request& req) {
  auto answer = [](const Flow& f) {
    Result<std::string> data = TryEncodeJson(f.snapshot());
    if (!data) return link::Response{.error = "The answer could not be sent."};
    return link::Response{.data = RawJson{std::move(*data)}};
  };
  // Waits for the flow's end at most `d`, on the table's clock.
  auto settle = [&](const Flow& f, Duration d) {
    if (f.done().Closed()) return;
    ScopedContext wait(WithTimeout(ctx, d, *s_.clock));
    (void)f.done().Wait(wait);  // the snapshot says how far it got either way
  };
  if (kind == "auth_start") {
    if (req.auth_start.text.empty()) return link::Refuse("Say which agent to sign in.");
    Result<AuthStart> start = DecodeJson<AuthStart>(req.auth_start.text);
    if (!start) return link::Refuse("Say which agent to sign in.");
    Result<std::shared_ptr<Flow>> flow = this->start(ctx, *start);
    if (!flow) return link::Refuse(AuthText(flow.error()).value_or(flow.error().message()));
    return answer(**flow);
  }
  if (kind == "auth_input") {
    if (req.auth_input.text.empty()) return link::Refuse("Give the sign-in what the person entered.");
    Result<AuthInput> in = DecodeJson<AuthInput>(req.auth_input.text);
    if (!in) return link::Refuse("Give the sign-in what the person entered.");
    std::shared_ptr<Flow> flow = find(in->flow);
    if (!flow) return link::Refuse(std::string(kGone));
    // A full queue drops the input: the driver reads none now.
    (void)flow->put(std::move(*in));
    settle(*flow, s_.input_wait);
    return answer(*flow);
  }
  std::shared_ptr<Flow> flow = find(req.auth_flow);
  if (!flow) return link::Refuse(std::string(kGone));
  if (kind == "auth_cancel") {
    flow->cancel();
    settle(*flow, s_.cancel_wait);
  }
  return answer(*flow);
}

std::vector<AuthMethod> BuiltinMethods(std::string_view provider) {
  std::vector<AuthMethod> out;
  for (const MethodRow& r : methodRows())
    if (r.provider == provider) out.push_back(r.method);
  return out;
}

std::string DefaultMethod(std::string_view provider) {
  for (const MethodRow& r : methodRows())
    if (r.provider == provider && r.default_method) return r.method.id;
  return "";
}

std::optional<std::string> AuthURL(std::string_view link, const std::vector<std::string>& hosts) {
  const std::string_view text = TrimSpace(link);
  auto u = boost::urls::parse_uri(boost::core::string_view(text.data(), text.size()));
  if (!u) return std::nullopt;
  if (lower(std::string(u->scheme())) != "https" || !u->has_authority() || u->has_userinfo())
    return std::nullopt;
  std::string host = lower(std::string(u->host_name()));
  if (u->host_type() != boost::urls::host_type::name) host = lower(std::string(u->host_address()));
  if (host.empty()) return std::nullopt;
  if (hosts.empty()) return host;
  for (const std::string& h : hosts) {
    const std::string allowed = lower(h);
    if (host == allowed || (host.size() > allowed.size() && host.ends_with("." + allowed))) return host;
  }
  return std::nullopt;
}

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

Result<std::unique_ptr<URLCatcher>> URLCatcher::New() {
  std::string dir = TRY(MakePrivateTempDir("varnel-signin-"));
  std::unique_ptr<URLCatcher> c(new URLCatcher(dir));
  // The folder's path is quoted for sh, so a quote in it cannot end or
  // extend the command.
  const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + ShellQuote(dir + "/url") + "\n";
  Status st = WriteFileAtomic(dir + "/browser", script, WriteOptions{.mode = 0700});
  if (!st) return Fail(st.error());  // the catcher's destructor removes the folder
  return c;
}

URLCatcher::~URLCatcher() { close(); }

std::vector<std::string> URLCatcher::urls() const {
  std::vector<std::string> out;
  Result<std::string> text = ReadFile(dir_ + "/url", 1 << 20);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = TrimSpace(rest.substr(0, nl));
    if (!line.empty()) out.emplace_back(line);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return out;
}

void URLCatcher::close() {
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);  // a folder already gone is fine
  dir_.clear();
}

}  // namespace varnel::signin
