/*
 * Starts the `claude` program once and turns what it prints into a SmallResult or a sentence for
 * people. RunSmall prepares a temporary folder, the arguments and the environment, sends the input
 * over standard input and waits. It then judges the outcome in a fixed order: an ended context, an
 * answer that can be read, a failed run, and last an answer that cannot be read. OneLine and
 * ClipLine keep quoted output short enough for such a sentence.
 */
#include "internal/tools/small_run.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/scope.h"
#include "internal/base/text.h"

namespace varnel::tools {
namespace {

// The field names are the JSON keys, so they must keep the program's spelling: snake case for the
// overall usage, camel case for the usage per model below.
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

// A key the answer lacks leaves its default: without modelUsage the map is empty, and so is
// by_model in the result.
struct ClaudeAnswer {
  bool is_error = false;
  std::string result;
  ClaudeUsage usage;
  std::map<std::string, ClaudeModelUsage> modelUsage;
};
VARNEL_RECORD(ClaudeAnswer, FIELD_OMIT(is_error), FIELD_OMIT(result), FIELD_OMIT(usage),
              FIELD_OMIT(modelUsage));

// Compares with the six ASCII blanks directly, so no byte of a multi-byte UTF-8 character is taken
// for one, and a negative char does no harm as it could with isspace.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Keeps the overall usage and the usage per model side by side; which of them counts is decided
// later, in ModelsOf.
SmallResult resultOf(const ClaudeAnswer& answer) {
  SmallResult r{.text = answer.result,
                .usage = {.input_tokens = answer.usage.input_tokens,
                          .output_tokens = answer.usage.output_tokens,
                          .cache_creation_tokens = answer.usage.cache_creation_input_tokens,
                          .cache_read_tokens = answer.usage.cache_read_input_tokens}};
  for (const auto& [model, u] : answer.modelUsage) {
    r.by_model[model] = agent::ModelUsage{.model = model,
                                          .usage = {.input_tokens = u.inputTokens,
                                                    .output_tokens = u.outputTokens,
                                                    .cache_creation_tokens = u.cacheCreationInputTokens,
                                                    .cache_read_tokens = u.cacheReadInputTokens},
                                          .cost_usd = u.costUSD};
  }
  return r;
}

}  // namespace

// Copies word by word and puts a space only before a word that follows another, so both ends come
// out trimmed: "  a \n b " gives "a b".
std::string OneLine(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    // Equal when only trailing blanks were left.
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

// Walks n code points and adds up their widths in bytes, so a cut falls between characters. "a  b
// c" with n = 3 becomes "a b c" first and then "a b…"; the "…" comes on top of n.
std::string ClipLine(std::string_view text, size_t n) {
  std::string line = OneLine(text);
  std::string_view rest = line;
  size_t bytes = 0;
  for (size_t count = 0; count < n; ++count) {
    if (bytes >= line.size()) return line;
    bytes += DecodeRune(rest.substr(bytes)).width;
  }
  // The text may end exactly at the n-th character; nothing is cut then, so no "…" is added.
  if (bytes >= line.size()) return line;
  return line.substr(0, bytes) + "…";
}

Result<SmallResult> RunSmall(const Context& ctx, const SmallProgram& program, const SmallAsk& ask) {
  auto hide = [&](std::string text) { return program.mask ? program.mask(std::move(text)) : text; };
  Result<std::string> tmp = MakePrivateTempDir("varnel-graph-");
  if (!tmp) return Failf("A temporary folder could not be made on {}.", program.machine);
  // Removes the folder on every return below. The error code form keeps a failed removal from
  // throwing out of the guard.
  ScopeGuard drop([&] {
    std::error_code ec;
    std::filesystem::remove_all(*tmp, ec);
  });
  ProcessOptions p;
  // The input is not among the arguments: it goes to standard input when the program runs.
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
  if (ask.max_tokens > 0) {
    // Taken out before it is added, so an inherited value never stands beside the new one.
    env = EnvWithout(env, {"CLAUDE_CODE_MAX_OUTPUT_TOKENS"});
    env.push_back("CLAUDE_CODE_MAX_OUTPUT_TOKENS=" + std::to_string(ask.max_tokens));
  }
  p.env = std::move(env);
  p.dir = *tmp;
  p.pipe_stdin = true;
  p.pipe_stdout = true;
  p.clock = program.clock;
  Result<RunOutput> ran = Run(ctx, std::move(p), ask.input);
  // Asked before the result, so a run stopped by its deadline is reported as slow and not as a
  // failed program. An answer that arrived just as the context ended is dropped too.
  if (ctx.Done()) return Failf("Claude took too long on {}.", program.machine);
  // The answer is read whatever the exit status: a run that failed may
  // still say why in it.
  std::optional<ClaudeAnswer> read;
  if (ran) {
    if (Result<ClaudeAnswer> got = DecodeJson<ClaudeAnswer>(TrimSpace(ran->out)); got) read = std::move(*got);
  }
  if (read) {
    // Hidden once here, for both the error sentence and the text returned on success.
    read->result = hide(std::move(read->result));
    if (read->is_error) {
      return Failf("Claude on {} answered with an error: {}", program.machine, ClipLine(read->result, 200));
    }
    // An answer that reports no error but comes with a bad exit status is not trusted and falls
    // through to the failure below.
    if (ran->status.Ok()) return resultOf(*read);
  }
  if (!ran || !ran->status.Ok()) {
    // Without a finished run there is no standard error to quote, so the error's own message takes
    // its place.
    const std::string err = ran ? ran->err : ran.error().message();
    if (program.log) {
      program.log->Warn("runner: claude -p failed",
                        {{"err", ran ? ran->status.String() : ran.error().message()},
                         {"stderr", hide(ClipLine(err, 500))}});
    }
    std::string said = hide(ClipLine(err, 200));
    // With nothing on standard error, standard output is quoted instead.
    if (said.empty() && ran) said = hide(ClipLine(ran->out, 200));
    std::string text = fmt::format("Claude could not run on {}.", program.machine);
    if (!said.empty()) text += " It said: " + said;
    return Failf("{}", text);
  }
  // Reached only when the program ended well but its output did not decode.
  return Failf("Claude's answer on {} could not be read.", program.machine);
}

}  // namespace varnel::tools
