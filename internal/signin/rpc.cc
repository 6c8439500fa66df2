#include "internal/signin/rpc.h"

#include <boost/json/serialize.hpp>

#include "internal/base/json.h"

namespace varnel::signin {

Result<std::unique_ptr<Rpc>> Rpc::Start(const Context& ctx, ProcOptions opts, bool jsonrpc) {
  std::unique_ptr<Rpc> c(new Rpc(jsonrpc));
  opts.on_out = [raw = c.get()](const std::string& line) { raw->feed(line); };
  std::unique_ptr<Proc> proc = TRY(Proc::Start(ctx, std::move(opts)));
  MutexLock lock(c->mu_);
  c->proc_ = std::move(proc);
  // The program may have asked something before its input was handed
  // over: the refusals kept for it go first.
  const std::string early = std::exchange(c->early_, std::string());
  if (!early.empty()) (void)c->proc_->write(early);  // a program that stopped reading shows as its end
  return c;
}

Status Rpc::send(const std::string& line) {
  if (!proc_) {
    early_ += line + "\n";
    return OkStatus();
  }
  return proc_->write(line + "\n");
}

Result<std::string> Rpc::call(const Context& ctx, const std::string& method, const std::string& params) {
  auto reply = std::make_shared<Queue<Answer>>(1);
  long long id = 0;
  {
    MutexLock lock(mu_);
    id = ++next_;
    calls_[id] = reply;
    Status st = send(head() + R"("id":)" + std::to_string(id) + R"(,"method":)" +
                     boost::json::serialize(boost::json::value(method)) + R"(,"params":)" +
                     (params.empty() ? "{}" : params) + "}");
    if (!st) {
      calls_.erase(id);
      return Fail(st.error());
    }
  }
  Result<size_t> which = WaitAny(ctx, {reply.get(), &proc_->exited()});
  std::optional<Answer> got = reply->TryPop();
  {
    MutexLock lock(mu_);
    calls_.erase(id);
  }
  if (!which && !got) return Fail(which.error());
  if (!got) return Fail(Error("the program ended: " + proc_->lastLines(2)));
  if (got->error) return Fail(Error(*got->error));
  return got->result;
}

Status Rpc::notify(const std::string& method, const std::string& params) {
  MutexLock lock(mu_);
  std::string line = head() + R"("method":)" + boost::json::serialize(boost::json::value(method));
  if (!params.empty()) line += R"(,"params":)" + params;
  return send(line + "}");
}

void Rpc::feed(const std::string& line) {
  Result<boost::json::value> v = ParseJson(line);
  if (!v || !v->is_object()) return;
  const boost::json::object& o = v->as_object();
  const boost::json::value* id = o.if_contains("id");
  const boost::json::value* method = o.if_contains("method");
  if (method && !method->is_string()) return;
  auto raw = [&](const char* key) {
    const boost::json::value* p = o.if_contains(key);
    return p ? boost::json::serialize(*p) : std::string();
  };
  if (method && id) {
    // The sign-in answers none of the program's own requests.
    const std::string m(method->as_string());
    MutexLock lock(mu_);
    (void)send(head() + R"("id":)" + boost::json::serialize(*id) + R"(,"error":{"code":-32601,"message":)" +
               boost::json::serialize(boost::json::value("Varnel's sign-in does not handle " + m)) +
               "}}");  // a program that stopped reading shows as its end
    return;
  }
  if (method) {
    (void)notes_.TryPush(RpcNote{std::string(method->as_string()), raw("params")});  // beyond 64: dropped
    return;
  }
  if (!id || !id->is_int64()) return;
  Answer a{.result = raw("result")};
  if (const boost::json::value* e = o.if_contains("error"); e && e->is_object()) {
    const boost::json::value* msg = e->as_object().if_contains("message");
    a.error = msg && msg->is_string() ? std::string(msg->as_string()) : std::string();
  }
  std::shared_ptr<Queue<Answer>> reply;
  {
    MutexLock lock(mu_);
    auto it = calls_.find(id->as_int64());
    if (it == calls_.end()) return;  // nobody waits for it
    reply = it->second;
  }
  // A second answer for one id finds the slot taken and is dropped, so a
  // faulty program cannot stall the reader.
  (void)reply->TryPush(std::move(a));
}

}  // namespace varnel::signin
