// The machine tools: the terminals in pseudo-terminals, the sessions'
// project actions and their setup behind the seams the dispatch and the
// turn engine use (Terminals, SetupActions), the session folder's file
// writers, and the machine requests on them: "shell", "actions",
// "run_action", "tool_image", "frame_shot", "next_prompts" and the skills.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/env.h"
#include "internal/base/fd.h"
#include "internal/host/host.h"
#include "internal/host/module.h"
#include "internal/host/programs.h"
#include "internal/host/terminals.h"
#include "internal/link/provider_runtime.h"
#include "internal/link/secrets.h"
#include "internal/terminal/actions.h"
#include "internal/terminal/terminals.h"

namespace varnel::runner {

// Sends a file opened for a raw read to the hub: answers the request (the
// name, the open file, a size limit, the request's "raw") and uploads the
// bytes.
using SendRawOpenFunc = std::function<Response(const Context&, const Ask& request, const std::string& name,
                                               UniqueFd file, size_t limit, const RawJson& raw)>;
// Draws an HTML frame to PNG bytes with the engine picked ("riradur" or
// "chrome").
using DrawFrameFunc = std::function<Result<std::string>(
    const Context&, const std::string& engine, const std::string& html, int width, int height, bool dark)>;

// What the machine tools are made with, from the runner's options.
struct MachineParts {
  std::string name;  // the machine's name for people
  std::string home;  // "" for the user's home folder
  EnvList env;
  std::string skills_dir;
  // The configured program of each provider, and the program record.
  std::map<std::string, Program> programs;
  std::shared_ptr<Programs> program_record;
  const Clock* clock = nullptr;
  // The frame renderer picked now: "riradur", "chrome" or "none".
  std::function<std::string()> renderer;
  // Unset: no picture can be sent, no frame drawn.
  SendRawOpenFunc send_raw_open;
  DrawFrameFunc draw_frame;
  // A progress note in the thread's events.
  std::function<void(const std::string& thread_id, const std::string& text)> progress;
  // The repositories of the thread's project session, by name; nullopt
  // when it has none.
  std::function<std::optional<std::map<std::string, std::string>>(const std::string& thread_id)> repos;
};

class MachineTools : public Module {
 public:
  MachineTools(Host& host, MachineParts parts) : host_(host), p_(std::move(parts)) {}
  std::string_view name() const override { return "machine tools"; }

  // Makes the terminals and actions, when the options bring none.
  void make();
  // The secrets of a thread's context, from the turn engine once it exists.
  void secretsFrom(std::function<link::Secrets(const std::string&)> f) { secrets_ = std::move(f); }
  // A thread's kept provider runtime, likewise, for the small runs.
  void runtimesFrom(std::function<std::optional<link::ProviderRuntime>(const std::string&)> f) {
    runtimes_ = std::move(f);
  }
  const std::function<std::optional<link::ProviderRuntime>(const std::string&)>& runtimes() const {
    return runtimes_;
  }
  // Closes every terminal and waits for every task, before the runner goes.
  void end() override;

  bool made() const { return terms_ != nullptr; }
  // The request handlers of the machine tools, by kind (the terminals'
  // and actions' only when they were made here).
  Handlers handlers() override;
  // The file writers of a session folder ("write_file", "save_plan").
  static FileTools files();
  std::shared_ptr<Terminals> seam();
  std::shared_ptr<SetupActions> setupSeam();
  terminal::Terminals& terms() { return *terms_; }
  terminal::Actions& actions() { return *actions_; }
  link::Secrets secrets(const std::string& thread_id) {
    return secrets_ ? secrets_(thread_id) : link::Secrets{};
  }
  Host& host() { return host_; }
  const MachineParts& parts() const { return p_; }

 private:
  Host& host_;
  const MachineParts p_;  // constant after construction
  std::shared_ptr<terminal::Terminals> terms_;
  std::shared_ptr<terminal::Actions> actions_;
  std::function<link::Secrets(const std::string&)> secrets_;
  std::function<std::optional<link::ProviderRuntime>(const std::string&)> runtimes_;
};

}  // namespace varnel::runner
