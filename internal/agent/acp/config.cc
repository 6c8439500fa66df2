// Modes, models, efforts and configuration options: what the agent offered
// at start and what the person switches later.
#include <re2/re2.h>

#include <algorithm>

#include "internal/agent/acp/session.h"

namespace varnel::agent::acp {
namespace {

// Turns the modes, models and configuration options an agent lists into the offer shown to people,
// and sends later switches back to the agent. takeOffer fills the session's state from the start
// answer, and followConfig replaces the option part through applyConfig when a new list arrives. A
// switch uses a configuration option if cfg_ has one for the category, otherwise session/set_mode
// or session/set_model. The shared state is guarded by mu_, which the switching methods release
// before calling the agent. levelOf returns the level count for an unknown word, which
// effortOfValue relies on.
size_t levelOf(const std::string& effort) {
  const auto& l = EffortLevels();
  return static_cast<size_t>(std::find(l.begin(), l.end(), effort) - l.begin());
}

void byLevel(std::vector<std::string>& efforts) {
  std::stable_sort(efforts.begin(), efforts.end(),
                   [](const std::string& a, const std::string& b) { return levelOf(a) < levelOf(b); });
}

std::vector<Model> asModels(const std::vector<ConfigValue>& values) {
  std::vector<Model> out;
  for (const auto& v : values) out.push_back({v.Value, v.Name, v.Description});
  return out;
}

std::vector<std::string> valuesOf(const ConfigOption& o) {
  std::vector<std::string> out;
  for (const auto& v : o.Values) out.push_back(v.Value);
  return out;
}

ConfigValue configValue(const boost::json::value& v) {
  return {str(&v, "value"), str(&v, "name"), str(&v, "description")};
}

}  // namespace

const std::vector<std::string>& EffortLevels() {
  static const std::vector<std::string> kLevels = {"minimal", "low", "medium", "high", "xhigh", "max"};
  return kLevels;
}

// The effort must stand both in the name and at the end of the id, or there is no match. "m-xhigh"
// named "M (Extra High)" gives base "m", label "M" and effort "xhigh"; "m-high" named "M (Low)"
// gives nullopt.
std::optional<EffortOf> effortOf(const std::string& id, const std::string& name, const std::string&) {
  static const re2::RE2 pattern(R"(^(.*\S)\s+\((Low|Medium|High|XHigh|Extra High|Max|Minimal)\)$)");
  std::string label, word;
  if (!re2::RE2::FullMatch(name, pattern, &label, &word)) return std::nullopt;
  // Only "Extra High" needs its own mapping; "XHigh" becomes "xhigh" by lowercasing.
  std::string effort = word == "Extra High" ? "xhigh" : word;
  std::transform(effort.begin(), effort.end(), effort.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  const std::string ending = "-" + effort;
  if (!id.ends_with(ending)) return std::nullopt;
  return EffortOf{id.substr(0, id.size() - ending.size()), label, effort};
}

// Tries the value first and the name second, ignoring case, spaces, hyphens and underscores.
// "x-high" gives "xhigh", and value "v2" with name "Low" gives "low". The result is empty when
// neither is a known level.
std::string effortOfValue(const std::string& value, const std::string& name, const std::string&) {
  for (const std::string* s : {&value, &name}) {
    std::string t;
    for (unsigned char c : *s) {
      if (c == ' ' || c == '-' || c == '_') continue;
      t += static_cast<char>(std::tolower(c));
    }
    if (t == "extrahigh") t = "xhigh";
    if (levelOf(t) < EffortLevels().size()) return t;
  }
  return {};
}

// Groups the models by base id in order of first appearance, then moves the current one to the
// front. With efforts on, m-low, m-medium and m-high with current m-high become one entry with
// three efforts, model "m" and effort "high".
Offered Offer(const std::vector<Model>& models, const std::string& current, bool efforts) {
  struct group {
    ModelOption option;
    std::vector<std::string> seen;
  };
  Offered out{.model = current};
  std::vector<group> groups;
  for (const auto& m : models) {
    std::string base = m.ID, label = m.Name, effort;
    if (efforts) {
      if (auto e = effortOf(m.ID, m.Name, m.Description)) {
        base = e->base;
        label = e->label;
        effort = e->effort;
      }
    }
    // Without an encoded effort, out.model keeps the current id it was initialised with, even if
    // no listed model has that id.
    if (m.ID == current && !effort.empty()) {
      out.model = base;
      out.effort = effort;
    }
    auto it =
        std::find_if(groups.begin(), groups.end(), [&](const group& g) { return g.option.value == base; });
    if (it == groups.end()) {
      groups.push_back({ModelOption{.value = base, .label = label, .description = m.Description}, {}});
      // push_back may reallocate the vector, so the iterator has to be taken again.
      it = groups.end() - 1;
    }
    if (!effort.empty() && std::find(it->seen.begin(), it->seen.end(), effort) == it->seen.end()) {
      it->seen.push_back(effort);
      it->option.efforts.push_back(effort);
    }
  }
  for (auto& g : groups) {
    byLevel(g.option.efforts);
    out.models.push_back(std::move(g.option));
  }
  auto chosen = std::find_if(out.models.begin(), out.models.end(),
                             [&](const ModelOption& o) { return o.value == out.model; });
  if (chosen != out.models.end()) {
    ModelOption def = std::move(*chosen);
    out.models.erase(chosen);
    // The default entry is marked by an empty value, with its real id kept in model. modelID and
    // SetModel both rely on this form.
    def.model = def.value;
    def.value.clear();
    out.models.insert(out.models.begin(), std::move(def));
  }
  return out;
}

// Keeps the first usable option of each category; null or a non-array gives an empty map. A
// missing type counts as "select".
std::map<std::string, ConfigOption> parseConfig(const boost::json::value* raw) {
  std::map<std::string, ConfigOption> out;
  if (!raw || !raw->is_array()) return out;
  for (const auto& o : raw->get_array()) {
    if (!o.is_object()) continue;
    ConfigOption c{.ID = str(&o, "id"), .Category = str(&o, "category")};
    const std::string type = str(&o, "type");
    const auto* cur = member(&o, "currentValue");
    // A rejected entry does not take up its category, so a later valid one can still fill it.
    if (c.ID.empty() || c.Category.empty() || (!type.empty() && type != "select") ||
        out.contains(c.Category) || !cur || !cur->is_string())
      continue;
    c.Current = std::string(cur->get_string());
    for (const auto& v : items(&o, "options")) {
      // Grouped values are flattened one level, in the order listed.
      if (!str(&v, "group").empty()) {
        for (const auto& inner : items(&v, "options")) c.Values.push_back(configValue(inner));
      } else {
        c.Values.push_back(configValue(v));
      }
    }
    out[c.Category] = std::move(c);
  }
  return out;
}

// ---- the offer at start ----

void session::takeOffer(const boost::json::object& answer, bool resumed) {
  const boost::json::value whole(answer);
  std::vector<std::string> offered;
  for (const auto& m : items(member(&whole, "modes"), "availableModes")) offered.push_back(str(&m, "id"));
  std::vector<Model> models;
  for (const auto& m : items(member(&whole, "models"), "availableModels"))
    models.push_back({str(&m, "modelId"), str(&m, "name"), str(&m, "description")});
  std::string current = str(member(&whole, "models"), "currentModelId");
  std::map<std::string, ConfigOption> cfg;
  if (spec_.ConfigOptions) cfg = parseConfig(member(&whole, "configOptions"));
  // Configuration options take precedence over the plain models and modes lists of the same
  // answer.
  if (auto it = cfg.find("model"); it != cfg.end()) {
    models = asModels(it->second.Values);
    current = it->second.Current;
  }
  if (auto it = cfg.find("mode"); it != cfg.end()) offered = valuesOf(it->second);
  Offered o = Offer(models, current, spec_.Efforts);
  MutexLock lock(mu_);
  defModel_ = model_ = o.model;
  effort_ = o.effort;
  models_ = std::move(o.models);
  offered_ = std::move(offered);
  resumed_ = resumed;
  ids_.clear();
  // ids_ holds the agent's full ids, such as "m-high", while models_ may hold only the base "m";
  // modelID needs both.
  for (const auto& m : models) ids_.insert(m.ID);
  // Must follow the assignment of models_, because applyConfig writes the effort list into its
  // entries.
  applyConfig(std::move(cfg), false);
}

// The caller must hold mu_. An empty map changes nothing; otherwise cfg_ is replaced as a whole.
// refresh is false at start, when takeOffer has already set the models.
void session::applyConfig(std::map<std::string, ConfigOption> cfg, bool refresh) {
  if (cfg.empty()) return;
  cfg_ = std::move(cfg);
  if (auto it = cfg_.find("mode"); it != cfg_.end()) offered_ = valuesOf(it->second);
  if (auto it = cfg_.find("model"); it != cfg_.end() && refresh) {
    ids_.clear();
    for (const auto& v : it->second.Values) ids_.insert(v.Value);
    // Passing defModel_ instead of the option's current value keeps the default entry on the start
    // model after a switch.
    models_ = Offer(asModels(it->second.Values), defModel_, false).models;
    model_ = it->second.Current;
  }
  effortValues_.clear();
  std::vector<std::string> efforts;
  if (auto it = cfg_.find("thought_level"); it != cfg_.end()) {
    for (const auto& v : it->second.Values) {
      std::string level = effortOfValue(v.Value, v.Name, v.Description);
      if (level.empty() || effortValues_.contains(level)) continue;
      // Maps the level shown to people to the agent's own value, so "xhigh" can be sent as "Extra
      // High". The first value for a level wins.
      effortValues_[level] = v.Value;
      efforts.push_back(level);
      if (v.Value == it->second.Current) effort_ = level;
    }
    byLevel(efforts);
  }
  for (auto& m : models_) m.efforts = efforts;
}

// Returns false and leaves the state alone when raw holds no usable option.
bool session::followConfig(const boost::json::value* raw) {
  auto cfg = parseConfig(raw);
  if (cfg.empty()) return false;
  MutexLock lock(mu_);
  applyConfig(std::move(cfg), true);
  return true;
}

// ---- switching ----

Status session::setOption(const Context& ctx, const std::string& id, const std::string& value) {
  // The id is copied out so that mu_ is free during the call and when followConfig locks it below.
  std::string sid;
  {
    MutexLock lock(mu_);
    sid = sessionID_;
  }
  auto r = call(ctx, "session/set_config_option",
                boost::json::object{{"sessionId", sid}, {"configId", id}, {"value", value}});
  if (!r) return Fail(Wrapf(r.error(), "{}: session/set_config_option", spec_.Name));
  // A list in the answer refreshes the current values that setModelOption compares with on the
  // next switch.
  if (const auto* opts = member(&*r, "configOptions")) (void)followConfig(opts);  // no event for an answer
  return OkStatus();
}

Status session::setMode(const Context& ctx, const Mode& mode) {
  std::string sid;
  std::vector<std::string> offered;
  std::optional<ConfigOption> option;
  {
    MutexLock lock(mu_);
    sid = sessionID_;
    offered = offered_;
    if (auto it = cfg_.find("mode"); it != cfg_.end()) option = it->second;
  }
  // The mapper works on copies, without the lock. If it or the call fails, allowAll_ keeps its old
  // value; an empty id sends nothing but still updates allowAll_.
  ModeChoice choice = TRY(spec_.Mode(mode, offered));
  if (!choice.id.empty()) {
    if (option) {
      TRY(setOption(ctx, option->ID, choice.id));
    } else {
      TRY(call(ctx, "session/set_mode", boost::json::object{{"sessionId", sid}, {"modeId", choice.id}}));
    }
  }
  MutexLock lock(mu_);
  allowAll_ = choice.allow_all;
  return OkStatus();
}

// The event goes out only after the switch has succeeded.
Status session::SetMode(const Context& ctx, const Mode& mode) {
  TRY(setMode(ctx, mode));
  Event e = event(kKindMode);
  e.mode = mode;
  emit(std::move(e));
  return OkStatus();
}

Status session::setModelOption(const Context& ctx, const std::string& given, const std::string& effort) {
  std::optional<ConfigOption> model, thought;
  std::string want = given, value;
  {
    MutexLock lock(mu_);
    // A model option must be present here, since at throws without one.
    model = cfg_.at("model");
    if (auto it = cfg_.find("thought_level"); it != cfg_.end()) thought = it->second;
    if (want.empty()) want = defModel_;
    // An effort with no matching value leaves value empty, and then no effort is sent.
    if (auto it = effortValues_.find(effort); it != effortValues_.end()) value = it->second;
  }
  if (want != model->Current) {
    TRY(setOption(ctx, model->ID, want));
    MutexLock lock(mu_);
    model_ = want;
  }
  if (!effort.empty() && thought && !value.empty() && value != thought->Current) {
    TRY(setOption(ctx, thought->ID, value));
  }
  return OkStatus();
}

Status session::SetModel(const Context& ctx, const std::string& given, const std::string& givenEffort) {
  std::string model, effort, id, sid;
  bool viaOption = false;
  {
    MutexLock lock(mu_);
    viaOption = cfg_.contains("model");
  }
  if (viaOption) return setModelOption(ctx, given, givenEffort);
  {
    MutexLock lock(mu_);
    model = given.empty() ? defModel_ : given;
    // An empty effort keeps the current one, just as an empty model selects the start model.
    effort = givenEffort.empty() ? effort_ : givenEffort;
    id = modelID(model, effort);
    if ((model == model_ && effort == effort_) || id.empty()) return OkStatus();
    sid = sessionID_;
  }
  auto r = call(ctx, "session/set_model", boost::json::object{{"sessionId", sid}, {"modelId", id}});
  if (!r) return Fail(Wrapf(r.error(), "{}: session/set_model", spec_.Name));
  MutexLock lock(mu_);
  model_ = model;
  // The effort is read back from the id sent, because modelID may have picked another one: asking
  // for "max" on a model with low, medium and high sends "m-medium" and stores "medium".
  if (spec_.Efforts && id != model) effort_ = id.starts_with(model + "-") ? id.substr(model.size() + 1) : id;
  return OkStatus();
}

// The caller must hold mu_. The exact model and effort pair is tried first, then the plain id,
// then the model's middle effort.
std::string session::modelID(const std::string& model, const std::string& effort) {
  if (!spec_.Efforts) return model;
  if (!effort.empty() && ids_.contains(model + "-" + effort)) return model + "-" + effort;
  if (ids_.contains(model)) return model;
  for (const auto& o : models_) {
    if ((o.value == model || (o.value.empty() && o.model == model)) && !o.efforts.empty()) {
      // Three efforts give index 1, the second; four give index 2, the third.
      return model + "-" + o.efforts[o.efforts.size() / 2];
    }
  }
  return model;
}

}  // namespace varnel::agent::acp
