#include "internal/cdp/client.h"

#include <map>
#include <system_error>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/queue.h"
#include "internal/net/websocket.h"

namespace varnel::cdp {

const Error kErrClosed = Error::Sentinel("cdp: the browser's connection is closed");

namespace {

struct Answer {
  struct Fault {
    int64_t code = 0;
    std::string message;
  };
  int64_t id = 0;
  std::string method;
  RawJson result;
  RawJson params;
  std::string sessionId;
  std::optional<Fault> error;
};
VARNEL_RECORD(Answer::Fault, FIELD(code), FIELD(message));
VARNEL_RECORD(Answer, FIELD(id), FIELD(method), FIELD(result), FIELD(params), FIELD(sessionId), FIELD(error));

struct Command {
  int64_t id = 0;
  std::string method;
  RawJson params;
  std::string sessionId;
};
VARNEL_RECORD(Command, FIELD(id), FIELD(method), FIELD(params), FIELD_OMIT(sessionId));

struct Slot {
  Latch done;
  Result<RawJson> answer = Fail(kErrClosed);
};

}  // namespace

struct Client::State {
  std::unique_ptr<net::WebSocket> ws;
  Listener listener;
  Mutex mu;
  int64_t next VARNEL_GUARDED_BY(mu) = 0;
  bool closed VARNEL_GUARDED_BY(mu) = false;
  std::map<int64_t, std::shared_ptr<Slot>> waiting VARNEL_GUARDED_BY(mu);
  std::pair<Context, CancelFunc> life = WithCancel(Context::Background());
  std::jthread reader;

  void finishAll() {
    std::map<int64_t, std::shared_ptr<Slot>> left;
    {
      MutexLock lock(mu);
      closed = true;
      left.swap(waiting);
    }
    for (auto& [id, slot] : left) slot->done.Close();
  }

  void read() {
    for (;;) {
      auto m = ws->Read(life.first);
      if (!m) break;
      auto a = DecodeJson<Answer>(m->data);
      if (!a) continue;
      if (a->id == 0) {
        if (listener && !a->method.empty()) {
          listener(Event{.method = a->method, .params = a->params, .sessionId = a->sessionId});
        }
        continue;
      }
      std::shared_ptr<Slot> slot;
      {
        MutexLock lock(mu);
        auto it = waiting.find(a->id);
        if (it == waiting.end()) continue;
        slot = it->second;
        waiting.erase(it);
      }
      if (a->error) {
        slot->answer = Fail(Error(a->error->message));
      } else {
        slot->answer = a->result.empty() ? RawJson{"{}"} : std::move(a->result);
      }
      slot->done.Close();
    }
    finishAll();
  }
};

Client::Client(std::shared_ptr<State> s) : s_(std::move(s)) {}

Client::~Client() { Close(); }

Result<std::unique_ptr<Client>> Client::Dial(const Context& ctx, const std::string& url, Listener listener) {
  auto s = std::make_shared<State>();
  s->ws = TRY(net::DialWebSocket(ctx, url, {.read_limit = 256 << 20}));
  s->listener = std::move(listener);
  try {
    s->reader = std::jthread([s = s.get()] { s->read(); });
  } catch (const std::system_error& e) {
    return Failf("cdp: start a thread: {}", e.what());
  }
  return std::make_unique<Client>(std::move(s));
}

Result<RawJson> Client::Call(const Context& ctx, const std::string& method, const RawJson& params,
                             const std::string& session) {
  auto slot = std::make_shared<Slot>();
  Command c{.method = method, .params = params.empty() ? RawJson{"{}"} : params, .sessionId = session};
  {
    MutexLock lock(s_->mu);
    if (s_->closed) return Fail(kErrClosed);
    c.id = ++s_->next;
    s_->waiting[c.id] = slot;
  }
  if (Status st = s_->ws->WriteText(ctx, EncodeJson(c)); !st) {
    MutexLock lock(s_->mu);
    s_->waiting.erase(c.id);
    return Fail(st.error());
  }
  if (Status st = slot->done.Wait(ctx); !st) {
    MutexLock lock(s_->mu);
    s_->waiting.erase(c.id);
    return Fail(st.error());
  }
  return slot->answer;
}

void Client::Close() {
  if (!s_) return;
  s_->life.second();
  s_->ws->Abort();
  if (s_->reader.joinable() && s_->reader.get_id() != std::this_thread::get_id()) s_->reader.join();
  s_->finishAll();
}

}  // namespace varnel::cdp
