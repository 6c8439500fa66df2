#include "internal/tools/small_run.h"

#include <fmt/format.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/text.h"

namespace varnel::tools {
namespace {

struct ClaudeUsage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_creation_input_tokens = 0;
  std::int64_t cache_read_input_tokens = 0;
};
VARNEL_RECORD(ClaudeUsage, FIELD_OMIT(input_tokens), FIELD_OMIT(output_tokens),
              FIELD_OMIT(cache_creation_input_tokens), FIELD_OMIT(cache_read_input_tokens));

struct ClaudeModelUsage {
  std::int64_t inputTokens = 0;
  std::int64_t outputTokens = 0;
  std::int64_t cacheCreationInputTokens = 0;
  std::int64_t cacheReadInputTokens = 0;
  double costUSD = 0;
};
VARNEL_RECORD(ClaudeModelUsage, FIELD_OMIT(inputTokens), FIELD_OMIT(outputTokens),
              FIELD_OMIT(cacheCreationInputTokens), FIELD_OMIT(cacheReadInputTokens), FIELD_OMIT(costUSD));

struct ClaudeAnswer {
  bool is_error = false;
  std::string result;
  ClaudeUsage usage;
  std::map<std::string, ClaudeModelUsage> modelUsage;
};
VARNEL_RECORD(ClaudeAnswer, FIELD_OMIT(is_error), FIELD_OMIT(result), FIELD_OMIT(usage),
              FIELD_OMIT(modelUsage));

// Blanks collapsed to one space, cut to `n` characters.
std::string said(std::string_view text, size_t n) {
  std::string out;
  bool blank = false;
  for (char c : TrimSpace(text)) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      blank = true;
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return std::string(CutUtf8(out, n));
}

}  // namespace

Result<SmallResult> RunSmall(const Context& ctx, const SmallProgram& program, const SmallAsk& ask) {
  Result<std::string> tmp = MakePrivateTempDir("varnel-graph-");
  if (!tmp) return Failf("A temporary folder could not be made on {}.", program.machine);
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{*tmp};
  ProcessOptions p;
  p.argv = {program.binary,
            "-p",
            "--model",
            "haiku",
            "--tools",
            "",
            "--strict-mcp-config",
            "--setting-sources",
            "",
            "--no-session-persistence",
            "--output-format",
            "json",
            "--system-prompt",
            ask.system};
  if (!ask.effort.empty()) {
    p.argv.push_back("--effort");
    p.argv.push_back(ask.effort);
  }
  EnvList env = program.env.empty() ? Environ() : program.env;
  if (ask.max_tokens > 0)
    env = EnvWith(env, {"CLAUDE_CODE_MAX_OUTPUT_TOKENS=" + std::to_string(ask.max_tokens)});
  p.env = env;
  p.dir = *tmp;
  p.pipe_stdin = true;
  p.pipe_stdout = true;
  Result<RunOutput> out = Run(ctx, std::move(p), ask.input);
  if (ctx.Done()) return Failf("Claude took too long on {}.", program.machine);
  if (!out || !out->status.Ok()) {
    std::string text = out ? (TrimSpace(out->err).empty() ? out->out : out->err) : out.error().message();
    std::string msg = fmt::format("Claude could not run on {}.", program.machine);
    if (!TrimSpace(text).empty()) msg += " It said: " + said(text, 200);
    return Failf("{}", msg);
  }
  Result<ClaudeAnswer> answer = DecodeJson<ClaudeAnswer>(TrimSpace(out->out));
  if (!answer) return Failf("Claude's answer on {} could not be read.", program.machine);
  if (answer->is_error)
    return Failf("Claude on {} answered with an error: {}", program.machine, CutUtf8(answer->result, 200));
  SmallResult r{.text = answer->result,
                .usage = {.input_tokens = answer->usage.input_tokens,
                          .output_tokens = answer->usage.output_tokens,
                          .cache_creation_tokens = answer->usage.cache_creation_input_tokens,
                          .cache_read_tokens = answer->usage.cache_read_input_tokens}};
  for (const auto& [model, u] : answer->modelUsage) {
    r.by_model[model] = agent::ModelUsage{.model = model,
                                          .usage = {.input_tokens = u.inputTokens,
                                                    .output_tokens = u.outputTokens,
                                                    .cache_creation_tokens = u.cacheCreationInputTokens,
                                                    .cache_read_tokens = u.cacheReadInputTokens},
                                          .cost_usd = u.costUSD};
  }
  return r;
}

}  // namespace varnel::tools
