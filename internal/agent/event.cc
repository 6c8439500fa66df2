/*
 * Converts the two event records whose optional value goes on the wire as null instead of being
 * left out, and tests limits and extras for simple conditions. Each conversion passes through a
 * private wire struct that holds the optional as a plain JSON value: nullable fills it on writing
 * and readNullable unpacks it on reading. The wire structs' field lists therefore set the keys and
 * omit rules.
 */
#include "internal/agent/event.h"

namespace varnel::agent {

namespace {

// The wire forms of the records whose optional keys are written as null.
struct ContextUsageWire {
  std::string model;
  std::vector<ContextCategory> categories;
  int total_tokens = 0;
  int max_tokens = 0;
  double percentage = 0;
  boost::json::value auto_compact;
  int auto_compact_at = 0;
};
VARNEL_RECORD(ContextUsageWire, FIELD_OMIT(model), FIELD(categories), FIELD(total_tokens), FIELD(max_tokens),
              FIELD(percentage), FIELD(auto_compact), FIELD_OMIT(auto_compact_at));

struct ExtraUsageWire {
  bool enabled = false;
  boost::json::value percent;
};
VARNEL_RECORD(ExtraUsageWire, FIELD(enabled), FIELD(percent));

template <typename T>
boost::json::value nullable(const std::optional<T>& v) {
  return v ? boost::json::value(*v) : boost::json::value(nullptr);
}

template <typename T>
Status readNullable(const boost::json::value& v, std::optional<T>& out) {
  // Cleared first, so a null or a value of the wrong type leaves no old value behind.
  out.reset();
  if (v.is_null()) return OkStatus();
  T value = TRY(varnel::FromJson<T>(v));
  out = value;
  return OkStatus();
}

}  // namespace

boost::json::value ToJson(const ContextUsage& u) {
  // Filled by position: the order here must match the member order of ContextUsageWire, where
  // neighbouring ints could be swapped unnoticed.
  return varnel::ToJson(ContextUsageWire{u.model, u.categories, u.total_tokens, u.max_tokens, u.percentage,
                                         nullable(u.auto_compact), u.auto_compact_at});
}

Status FromJson(const boost::json::value& v, ContextUsage& out) {
  ContextUsageWire w = TRY(varnel::FromJson<ContextUsageWire>(v));
  // The optional starts absent and is filled by the last step; if that step fails, the other
  // fields of out have already been replaced.
  out = ContextUsage{w.model,      w.categories, w.total_tokens,   w.max_tokens,
                     w.percentage, std::nullopt, w.auto_compact_at};
  return readNullable(w.auto_compact, out.auto_compact);
}

boost::json::value ToJson(const ExtraUsage& e) {
  return varnel::ToJson(ExtraUsageWire{e.enabled, nullable(e.percent)});
}

Status FromJson(const boost::json::value& v, ExtraUsage& out) {
  ExtraUsageWire w = TRY(varnel::FromJson<ExtraUsageWire>(v));
  out = ExtraUsage{w.enabled, std::nullopt};
  return readNullable(w.percent, out.percent);
}

bool Reached(const std::optional<Limits>& limits) { return limits && limits->status == "rejected"; }

// Only presence counts: a reset_credits part with available 0 still makes the record non-empty.
bool Empty(const std::optional<PlanExtras>& extras) {
  return !extras || (!extras->extra_usage && !extras->reset_credits);
}

}  // namespace varnel::agent
