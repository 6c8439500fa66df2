// Usage sources: the Claude and Codex logins a CLIProxyAPI server keeps,
// read through its management API. Nothing is kept between requests; the
// management key goes to the server only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/agent/event.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/record.h"
#include "internal/link/request.h"

namespace varnel::net {
class HttpClient;
}

namespace varnel::limits {

struct UsageSourceAsk {
  std::string kind;
  std::string url;
  std::string key;
};
VARNEL_RECORD(UsageSourceAsk, FIELD(kind), FIELD(url), FIELD(key));

struct UsageSourceAccount {
  std::string provider;
  std::string name;
  std::string plan;
  std::vector<agent::UsageLimit> limits;
  std::string error;
};
VARNEL_RECORD(UsageSourceAccount, FIELD(provider), FIELD(name), FIELD_OMIT(plan), FIELD(limits),
              FIELD_OMIT(error));

struct UsageSourceReading {
  std::vector<UsageSourceAccount> accounts;
  std::string error;
};
VARNEL_RECORD(UsageSourceReading, FIELD(accounts), FIELD_OMIT(error));

struct UsageSourceOptions {
  std::shared_ptr<const net::HttpClient> client;  // one without a limit of its own when null
  const Clock* clock = nullptr;                   // times the deadlines; the real clock when null
  // The vendors' usage endpoints the server calls.
  std::string claude_usage = "https://api.anthropic.com/api/oauth/usage";
  std::string codex_usage = "https://chatgpt.com/backend-api/wham/usage";
};

inline constexpr Duration kSourceLimit = seconds(40);
inline constexpr Duration kManagementLimit = seconds(15);
inline constexpr size_t kMostSourceLogins = 50;
inline constexpr int kSourceReaders = 4;

// The logins of a source and a sentence when it cannot be read at all.
UsageSourceReading ReadUsageSource(const Context& ctx, const UsageSourceOptions& o, const std::string& kind,
                                   const std::string& url, const std::string& key);

// The handler of usage_source.
link::Response UsageSourceRequest(const Context& ctx, const UsageSourceOptions& o, const link::Request& req);

// The label of a login: "Claude · " or "Codex · " and 6 hex digits of its
// file id's digest.
std::string AccountName(const std::string& provider, const std::string& file_id);

}  // namespace varnel::limits
