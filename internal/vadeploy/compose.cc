// The compose plan of a job and the files it names: the env file, the
// override that tags, labels and connects a repository's services, and the
// whole compose file for a repository that has only a Dockerfile.
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/vadeploy/internal.h"

namespace varnel::vadeploy {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Writes the value as indented JSON with each object's keys in sorted order, so equal content
// gives equal text whatever order the keys came in. The caller has already placed the cursor: the
// text starts without indentation, and inner lines are padded by depth + 1 steps of two spaces. At
// depth 0, {"b":1,"a":[]} becomes an opening brace, then "a": [] and "b": 1 on lines indented by
// two, then a closing brace at the margin.
void appendSorted(std::string& out, const json::value& v, int depth) {
  const std::string pad(static_cast<size_t>(depth + 1) * 2, ' ');
  const std::string close(static_cast<size_t>(depth) * 2, ' ');
  if (v.is_object()) {
    const json::object& o = v.get_object();
    if (o.empty()) {
      out += "{}";
      return;
    }
    // The views point into the object's own keys, which holds because the object is not changed
    // while they are in use.
    std::vector<std::string_view> keys;
    for (const auto& kv : o) keys.push_back(kv.key());
    std::sort(keys.begin(), keys.end());
    out += "{\n";
    for (size_t i = 0; i < keys.size(); i++) {
      // The key goes through the serializer too, so that quotes and control characters in it are
      // escaped.
      out += pad + json::serialize(json::value(keys[i])) + ": ";
      appendSorted(out, o.at(keys[i]), depth + 1);
      out += i + 1 < keys.size() ? ",\n" : "\n";
    }
    out += close + "}";
  } else if (v.is_array()) {
    const json::array& a = v.get_array();
    if (a.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (size_t i = 0; i < a.size(); i++) {
      out += pad;
      appendSorted(out, a[i], depth + 1);
      out += i + 1 < a.size() ? ",\n" : "\n";
    }
    out += close + "]";
  } else {
    out += json::serialize(v);
  }
}

json::object labelsObject(const std::map<std::string, std::string>& labels) {
  json::object o;
  for (const auto& [k, v] : labels) o[k] = v;
  return o;
}

// The path cleaned as if it began at the root, without the leading "/".
std::string cleanFromRoot(const std::string& path) {
  // The added "/" makes the path absolute, so each ".." has something to cancel against:
  // "a/../../b" becomes "/a/../../b", then "/b", and in the end "b".
  std::string c = fs::path("/" + path).lexically_normal().string();
  // ".." at the root stays at the root.
  while (c.starts_with("/../")) c.erase(0, 3);
  if (c == "/..") c = "/";
  while (c.size() > 1 && c.ends_with("/")) c.pop_back();
  // An empty result means the path names the root itself, as "", "." and ".." do. Callers have to
  // handle that case.
  return c.substr(1);
}

}  // namespace

std::string sortedJson(const json::value& v) {
  std::string out;
  appendSorted(out, v, 0);
  return out;
}

// "app" is the service name dockerfileCompose() writes, so the two must change together. For a
// compose job the result can be empty, and route() then gives the environment no domains.
std::string serviceOf(const link::DeployJob& job) { return job.kind == "dockerfile" ? "app" : job.service; }

// Writes one NAME=value line per variable, quoted so that Compose reads back exactly the value
// given. A value that no quoting here can keep fails the whole body, and the errors name the
// variable but not its value.
Result<std::string> envFileBody(const std::map<std::string, std::string>& vars) {
  std::string out;
  for (const auto& [name, value] : vars) {
    if (!ValidVariable(name)) return Failf("{} is not a variable name", Quote(name));
    if (value.find_first_of("\r\n") != std::string::npos) {
      return Failf("{} has a line break; VaDeploy passes one-line values", name);
    }
    // Compose takes single-quoted text literally, so a$b is written as 'a$b' and the $ is not
    // expanded.
    if (value.find('\'') == std::string::npos) {
      out += fmt::format("{}='{}'\n", name, value);
      continue;
    }
    // The value holds a single quote, so only double quotes are left, and inside those Compose
    // expands $ and reads backslash escapes. "it's" passes as it is, while "it's $5" is refused.
    if (value.find_first_of("\"\\$") != std::string::npos) {
      return Failf("{} mixes quotes and $ or \\ in a way an env file cannot keep", name);
    }
    out += fmt::format("{}=\"{}\"\n", name, value);
  }
  return out;
}

// Works on the text alone, without looking at the disk. Climbing is cut off at the folder, not
// refused: with folder /r, "../../etc/x" gives /r/etc/x. What fails is a path that cleans to
// nothing, such as "." or "..", because the folder itself does not start with folder + "/".
Result<std::string> inside(const std::string& folder, const std::string& path) {
  const std::string cleaned = cleanFromRoot(path);
  const std::string joined = cleaned.empty() ? folder : folder + "/" + cleaned;
  if (!joined.starts_with(folder + "/")) return Failf("{} is outside the repository", Quote(path));
  return joined;
}

std::map<std::string, std::string> deploymentLabels(const Options& o, const link::DeployJob& job) {
  std::map<std::string, std::string> labels = {
      {"varnel.deploy", "1"}, {"varnel.deploy.env", job.environment}, {"varnel.deploy.deployment", job.id}};
  // The configured labels go in last, so one with the same key replaces the built-in value.
  for (const auto& [k, v] : o.Labels) labels[k] = v;
  return labels;
}

// Builds the text of a second compose file that Compose merges over the repository's own, and the
// names, in sorted order, of the services that are built here. A job that names no service still
// gets its labels and image tags, but nothing joins the edge network.
Result<std::pair<std::string, std::vector<std::string>>> override(
    const json::object& services, const std::map<std::string, std::string>& labels,
    const link::DeployJob& job) {
  if (!job.service.empty() && !services.contains(job.service)) {
    return Failf("the compose file has no service {}", Quote(job.service));
  }
  std::vector<std::string> names;
  for (const auto& kv : services) names.emplace_back(kv.key());
  std::sort(names.begin(), names.end());
  json::object entries;
  std::vector<std::string> built;
  for (const auto& name : names) {
    const json::value& svc = services.at(name);
    const json::object* cfg = svc.if_object();
    json::object entry;
    entry["labels"] = labelsObject(labels);
    const json::value* build = cfg ? cfg->if_contains("build") : nullptr;
    // A null, empty-string or empty-object build counts as none. Without this test the build
    // labels below would turn a service that only pulls its image into one to be built.
    if (build && !build->is_null() && !(build->is_string() && build->get_string().empty()) &&
        !(build->is_object() && build->get_object().empty())) {
      // For environment "blog", service "web" and tag "3f2a" the image is vd-blog-web:3f2a. The
      // tag in the name is what lets a rollback or a fall-back start an earlier image without
      // building it again.
      entry["image"] = fmt::format("vd-{}-{}:{}", job.environment, name, job.image_tag);
      // These labels end up on the image, where keep() finds the environment's images by them.
      entry["build"] = json::object{{"labels", labelsObject(labels)}};
      // The image exists on this server only, so Compose must not look for it in a registry.
      entry["pull_policy"] = "never";
      built.push_back(name);
    }
    const json::value* mode = cfg ? cfg->if_contains("network_mode") : nullptr;
    // Compose refuses a service that has both network_mode and networks, so one with a mode set is
    // left off the edge network.
    const bool has_mode = mode && mode->is_string() && !mode->get_string().empty();
    if (name == job.service && !has_mode) {
      json::object nets;
      if (const json::value* own = cfg ? cfg->if_contains("networks") : nullptr) {
        if (own->is_object()) {
          for (const auto& kv : own->get_object()) nets[kv.key()] = nullptr;
        } else if (own->is_array()) {
          for (const auto& n : own->get_array())
            if (n.is_string()) nets[n.get_string()] = nullptr;
        }
      }
      // Compose puts a service on the project's default network only while it names no other.
      // Adding varnel-edge alone would cut it off from its neighbours, so the default is named as
      // well.
      if (nets.empty()) nets["default"] = nullptr;
      // The alias is the host name that check() and route() build from the same parts, so all
      // three must agree.
      nets["varnel-edge"] =
          json::object{{"aliases", json::array{fmt::format("vd-{}-{}", job.environment, name)}}};
      entry["networks"] = std::move(nets);
    }
    entries[name] = std::move(entry);
  }
  json::object doc{{"services", std::move(entries)}};
  // External means Compose expects the network to exist and does not create it; ensureEdge() has
  // to run before "up".
  if (!job.service.empty()) doc["networks"] = json::object{{"varnel-edge", json::object{{"external", true}}}};
  return std::make_pair(sortedJson(doc), built);
}

Result<std::string> dockerfileCompose(const std::string& env_file,
                                      const std::map<std::string, std::string>& labels,
                                      const link::DeployJob& job) {
  const std::string file = job.file.empty() ? "Dockerfile" : job.file;
  TRY(inside("/repository", file));
  const std::string dockerfile = cleanFromRoot(file);
  // The context "." is read against the project directory that compose() passes, which is the
  // checked-out source.
  json::object app{
      {"build", json::object{{"context", "."}, {"dockerfile", dockerfile}, {"labels", labelsObject(labels)}}},
      {"env_file", json::array{env_file}},
      {"image", fmt::format("vd-{}-app:{}", job.environment, job.image_tag)},
      {"labels", labelsObject(labels)},
      {"networks",
       json::object{{"default", nullptr},
                    {"varnel-edge",
                     json::object{{"aliases", json::array{fmt::format("vd-{}-app", job.environment)}}}}}},
      {"pull_policy", "never"},
      {"restart", "unless-stopped"},
  };
  json::object doc{{"services", json::object{{"app", std::move(app)}}},
                   {"networks", json::object{{"varnel-edge", json::object{{"external", true}}}}}};
  return sortedJson(doc);
}

// Makes the plan without running docker, so check() and fallBack() can call it again for the same
// job. For a compose job the plan lists only the repository's file and no services; prepare() adds
// the rest.
Result<ComposePlan> files(const Options& o, LogWriter&, const link::DeployJob& job) {
  // The variables are checked before anything is written, so a bad one leaves the files as they
  // were.
  const std::string body = TRY(envFileBody(job.env));
  const std::string dir = envDir(o, job.environment);
  ComposePlan plan{.ProjectName = "vd-" + job.environment,
                   .ProjectDir = dir + "/src",
                   .EnvFile = dir + "/env",
                   .Tag = job.image_tag};
  // The file holds the variables' values in plain text, hence the owner-only mode. execute()
  // removes it when the job ends.
  TRY(WriteFileAtomic(plan.EnvFile, body, {.mode = 0600}));
  if (job.kind == "compose") {
    plan.ComposeFiles = {TRY(inside(plan.ProjectDir, job.file.empty() ? "compose.yaml" : job.file))};
  } else if (job.kind == "dockerfile") {
    const std::string text = TRY(dockerfileCompose(plan.EnvFile, deploymentLabels(o, job), job));
    const std::string path = dir + "/vd-compose.json";
    TRY(WriteFileAtomic(path, text, {.mode = 0600}));
    plan.ComposeFiles = {path};
    plan.Services = {"app"};
  } else {
    return Failf("unknown kind {}", Quote(job.kind));
  }
  return plan;
}

Result<ComposePlan> prepare(const Context& ctx, const Options& o, LogWriter& log,
                            const link::DeployJob& job) {
  ComposePlan plan = TRY(files(o, log, job));
  if (job.kind != "compose") return plan;
  // Compose itself resolves the repository's file and prints it as JSON, so includes, defaults and
  // variable substitution need no handling here.
  PlainOut cfg = plain(
      ctx,
      dockerArgv(o, {"compose", "-p", plan.ProjectName, "-f", plan.ComposeFiles[0], "--env-file",
                     plan.EnvFile, "--project-directory", plan.ProjectDir, "config", "--format", "json"}),
      plan.ProjectDir);
  if (!cfg.st) {
    std::string why(TrimSpace(cfg.err));
    if (why.empty()) why = cfg.st.error().message();
    return Failf("the compose file could not be read: {}", why);
  }
  boost::system::error_code ec;
  json::value doc = json::parse(cfg.out, ec);
  if (ec) return Failf("the compose file's configuration could not be read: {}", ec.message());
  // Stays empty when the output has no services object. override() then fails if the job names a
  // service.
  json::object services;
  if (const json::object* top = doc.if_object()) {
    if (const json::value* s = top->if_contains("services"); s && s->is_object()) services = s->get_object();
  }
  auto [text, built] = TRY(override(services, deploymentLabels(o, job), job));
  const std::string path = envDir(o, job.environment) + "/vd-override.json";
  TRY(WriteFileAtomic(path, text, {.mode = 0600}));
  // The override must come after the repository's file, since Compose lets a later file win over
  // an earlier one.
  plan.ComposeFiles.push_back(path);
  // Only the services built here are listed. A rollback checks the images of these and leaves
  // pulled ones to Compose.
  plan.Services = built;
  return plan;
}

Status compose(const Context& ctx, const Options& o, LogWriter& log, const std::vector<std::string>& args,
               const ComposePlan& plan) {
  std::vector<std::string> a = {"compose", "-p", plan.ProjectName};
  for (const auto& f : plan.ComposeFiles) {
    a.push_back("-f");
    a.push_back(f);
  }
  // The project directory is given explicitly because Compose would otherwise take the first
  // file's folder, and vd-compose.json lies beside the source, not in it. These options belong
  // before the subcommand, so args come last.
  a.insert(a.end(), {"--env-file", plan.EnvFile, "--project-directory", plan.ProjectDir});
  a.insert(a.end(), args.begin(), args.end());
  return exec(ctx, plan.ProjectDir, log, dockerArgv(o, a));
}

}  // namespace varnel::vadeploy
