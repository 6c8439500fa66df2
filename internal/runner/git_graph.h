// Short descriptions of a repository's files for the hub's code map, each
// batch written by one small run of Claude Code without tools on the model
// "haiku", and that small run itself.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/runner/requests.h"

namespace varnel::runner {

class Runner;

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

// What one small run gave.
struct SmallRun {
  bool is_error = false;
  std::string result;
  std::int64_t input_tokens = 0;
  std::int64_t cache_creation_input_tokens = 0;
  std::int64_t cache_read_input_tokens = 0;
  std::int64_t output_tokens = 0;
};

// Runs Claude Code once on "haiku" with no tools, settings or MCP servers,
// in a private folder removed afterwards, the prompt on standard input. An
// empty effort sends none; a cap of 0 or below sets none.
Result<SmallRun> runSmall(Runner& r, const Context& ctx, const std::string& account,
                          const std::string& system_prompt, const std::string& prompt,
                          const std::string& effort, int cap);

struct GraphItem {
  int id = 0;
  std::string summary;
};
std::string graphPrompt(const std::vector<GraphFile>& files);
Result<std::vector<GraphItem>> parseGraphAnswer(std::string_view text);
// Blanks collapsed; at most n code points, then "…".
std::string clipLine(std::string_view text, size_t n);

// The handler of "graph_describe".
Handlers GraphHandlers(Runner& r);
Response graphAnswer(Runner& r, const Context& ctx, const RawJson& describe);

}  // namespace varnel::runner
