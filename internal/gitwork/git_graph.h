// Short descriptions of a repository's files for the hub's code map, each
// batch written by one small run of Claude Code without tools on the model
// "haiku", and that small run itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/host/requests.h"
#include "internal/link/provider_runtime.h"
#include "internal/tools/next_prompts.h"

namespace varnel::runner {

class GitWork;

struct GraphFile {
  std::string repo;
  std::string path;
  std::string blob_sha;
  std::string text;
};
VARNEL_RECORD(GraphFile, FIELD(repo), FIELD(path), FIELD(blob_sha), FIELD(text));

// The request's sub-record "describe".
struct GraphDescribe {
  std::string account;
  std::vector<GraphFile> files;
};
VARNEL_RECORD(GraphDescribe, FIELD_OMIT(account), FIELD(files));

struct GraphSummary {
  std::string repo;
  std::string path;
  std::string blob_sha;
  std::string summary;
};
VARNEL_RECORD(GraphSummary, FIELD(repo), FIELD(path), FIELD(blob_sha), FIELD(summary));

struct GraphDescribed {
  std::vector<GraphSummary> items;
  std::string model;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
};
VARNEL_RECORD(GraphDescribed, FIELD(items), FIELD_OMIT(model), FIELD(input_tokens), FIELD(output_tokens));

struct GraphItem {
  int id = 0;
  std::string summary;
};
std::string graphPrompt(const std::vector<GraphFile>& files);
Result<std::vector<GraphItem>> parseGraphAnswer(std::string_view text);

// The handler of "graph_describe".
Handlers GraphHandlers(GitWork& r);
Response graphAnswer(GitWork& r, const Context& ctx, const RawJson& describe);

}  // namespace varnel::runner
