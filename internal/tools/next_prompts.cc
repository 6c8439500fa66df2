/*
 * Puts one prepared prompt through the small model and returns its text with a usage list.
 * SuggestNext checks the ask, sets a deadline on the caller's context, calls the run it was given
 * and lets ModelsOf shape the usage.
 */
#include "internal/tools/next_prompts.h"

#include "internal/base/text.h"

namespace varnel::tools {

std::vector<agent::ModelUsage> ModelsOf(const SmallResult& run) {
  if (run.by_model.empty()) return {agent::ModelUsage{.model = "haiku", .usage = run.usage}};
  if (run.by_model.size() == 1) {
    const auto& [name, one] = *run.by_model.begin();
    // The overall usage wins over the model's own: 10 input tokens overall and 1 in the entry give
    // 10, with the entry's cost.
    return {agent::ModelUsage{.model = name, .usage = run.usage, .cost_usd = one.cost_usd}};
  }
  std::vector<agent::ModelUsage> out;
  for (const auto& [name, m] : run.by_model) {  // a map is in byte order
    agent::ModelUsage u = m;
    u.model = name;
    u.usage.cache_ttl_seconds = 0;
    out.push_back(std::move(u));
  }
  return out;
}

Result<NextPrompts> SuggestNext(const Context& ctx, const NextPromptsAsk* ask, const SmallRunFunc& run,
                                const Clock& clock) {
  if (ask == nullptr || TrimSpace(ask->prompt).empty()) return Failf("There is nothing to suggest from.");
  // Calling an empty std::function would throw.
  if (!run) return Failf("There is nothing to suggest from.");
  auto [limited, cancel] = WithTimeout(ctx, kNextPromptsLimit, clock);
  Result<SmallResult> got = run(limited, SmallAsk{.account = ask->account,
                                                  .system = std::string(kNextPromptsSystem),
                                                  .input = ask->prompt,
                                                  .effort = "low",
                                                  .max_tokens = kNextPromptsTokens});
  // Ends the deadline before the result is looked at, so failure and success both pass here.
  cancel();
  if (!got) return Failf("{}", got.error().message());
  return NextPrompts{.answer = got->text, .models = ModelsOf(*got)};
}

}  // namespace varnel::tools
