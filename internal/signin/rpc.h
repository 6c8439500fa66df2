// A small JSON-RPC client over a sign-in program's standard input and
// output: one message a line, calls numbered 1, 2, 3, notifications queued
// 64 deep, and the program's own requests refused.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/mutex.h"
#include "internal/base/queue.h"
#include "internal/signin/proc.h"

namespace varnel::signin {

struct RpcNote {
  std::string method;
  std::string params;  // raw JSON; "" when absent
};

class Rpc {
 public:
  // Starts the program; its standard output feeds the client. With
  // `jsonrpc` every message carries "jsonrpc": "2.0".
  static Result<std::unique_ptr<Rpc>> Start(const Context& ctx, ProcOptions opts, bool jsonrpc);

  // The raw result of the answer (possibly ""), or the peer's message.
  Result<std::string> call(const Context& ctx, const std::string& method, const std::string& params)
      VARNEL_EXCLUDES(mu_);
  Status notify(const std::string& method, const std::string& params = "") VARNEL_EXCLUDES(mu_);
  // Handles one line of the program's output.
  void feed(const std::string& line) VARNEL_EXCLUDES(mu_);

  Queue<RpcNote>& notes() { return notes_; }
  Proc& proc() { return *proc_; }

 private:
  struct Answer {
    std::string result;
    std::optional<std::string> error;
  };
  explicit Rpc(bool jsonrpc) : jsonrpc_(jsonrpc) {}
  Status send(const std::string& line) VARNEL_REQUIRES(mu_);
  std::string head() const { return jsonrpc_ ? R"({"jsonrpc":"2.0",)" : "{"; }

  const bool jsonrpc_;
  Mutex mu_;
  long long next_ VARNEL_GUARDED_BY(mu_) = 0;
  std::map<long long, std::shared_ptr<Queue<Answer>>> calls_ VARNEL_GUARDED_BY(mu_);
  // What the reader answered before Start handed the program over.
  std::string early_ VARNEL_GUARDED_BY(mu_);
  Queue<RpcNote> notes_{64};
  // Last, so the program and its readers end before the rest goes.
  std::unique_ptr<Proc> proc_;
};

}  // namespace varnel::signin
