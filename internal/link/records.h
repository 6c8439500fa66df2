// The records of the hub link that concern the machine as a whole, and the
// small records of other subsystems that they carry.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/record.h"
#include "internal/link/provider_runtime.h"

namespace varnel::link {

// One model an agent offers the person, with its reasoning-effort levels.
struct ModelOption {
  std::string value;
  std::string model;
  std::string label;
  std::string description;
  std::vector<std::string> efforts;
};
VARNEL_RECORD(ModelOption, FIELD(value), FIELD_OMIT(model), FIELD(label), FIELD_OMIT(description),
              FIELD(efforts));

// One login of an agent program on this machine.
struct Account {
  std::string provider;
  std::string id;
  // The login's configuration folder or home.
  std::string path;
  // Also true when reading the state failed; `unchecked` then says so.
  bool signed_in = false;
  std::string plan;
  // Listed from the folders the person added, not found by the scan.
  bool added = false;
  // The folder the program uses when no account is named.
  bool default_ = false;
  std::string version;
  std::vector<std::string> update;
  // The login gate refused reading the sign-in state.
  bool unchecked = false;
};
VARNEL_RECORD(Account, FIELD(provider), FIELD(id), FIELD(path), FIELD(signed_in), FIELD_OMIT(plan),
              FIELD_OMIT(added), FIELD_OMIT_AS(default_, "default"), FIELD_OMIT(version), FIELD_OMIT(update),
              FIELD_OMIT(unchecked));

// One repository as a session sees it.
struct Repo {
  std::string name;
  std::string path;
  std::string branch;
  std::string base;
};
VARNEL_RECORD(Repo, FIELD(name), FIELD(path), FIELD(branch), FIELD(base));

// Whether an agent can be offered, and whether it can run a turn now.
struct Usability {
  bool available = false;
  bool ready = false;
};

// One agent provider on this machine.
struct Agent {
  std::string provider;
  bool installed = false;
  bool signed_in = false;
  std::string version;
  // A step the machine takes before the agent can be used ("download").
  std::string prepare;
  std::vector<ModelOption> models;
  // The agent takes messages in the middle of a turn.
  bool steers = false;
  // The command line that updates the agent's program.
  std::vector<std::string> update;
  // The sign-in state was not read, so `signed_in` says nothing.
  bool unchecked = false;

  // Available: installed, or its program can be downloaded. Ready: signed
  // in, or a preparation step stands before it anyway.
  Usability Usable() const;
};
VARNEL_RECORD(Agent, FIELD(provider), FIELD(installed), FIELD(signed_in), FIELD_OMIT(version),
              FIELD_OMIT(prepare), FIELD_OMIT(models), FIELD_OMIT(steers), FIELD_OMIT(update),
              FIELD_OMIT(unchecked));

// Data of "hello", the machine's first frame on every connection.
struct Hello {
  std::string name;
  // "darwin" on macOS.
  std::string os;
  std::string version;
  std::vector<Agent> agents;
  std::vector<Account> accounts;
  // As configured, not resolved.
  std::vector<std::string> folders;
  // Threads that still have a live agent or a command under way.
  std::vector<std::string> running;
  std::vector<std::string> live;
  std::vector<std::string> can;
  // 32 lower-case hex digits, new for every runner object.
  std::string process;
  // "riradur", "chrome" or "none".
  std::string renderer;
  std::vector<std::string> tags;
};
VARNEL_RECORD(Hello, FIELD(name), FIELD(os), FIELD(version), FIELD(agents), FIELD_OMIT(accounts),
              FIELD(folders), FIELD(running), FIELD_OMIT(live), FIELD_OMIT(can), FIELD_OMIT(process),
              FIELD_OMIT(renderer), FIELD_OMIT(tags));

// Data of "welcome", the hub's answer to "hello".
struct Welcome {
  std::string machine_id;
  // Must equal the paired person's id.
  std::string user_id;
  // Extra Claude and Codex login folders the hub keeps for this machine.
  std::vector<std::string> account_folders;
  std::vector<std::string> codex_folders;
  std::vector<ProviderRuntime> providers;
  // Absent leaves the machine's switch and lent mark as they were.
  std::optional<bool> open_to_others;
  std::optional<bool> lent;
  // The hub notifies the person itself, so the desktop does not.
  bool notifies = false;
};
VARNEL_RECORD(Welcome, FIELD(machine_id), FIELD(user_id), FIELD_OMIT(account_folders),
              FIELD_OMIT(codex_folders), FIELD_OMIT(providers), FIELD_OMIT(open_to_others), FIELD_OMIT(lent),
              FIELD_OMIT(notifies));

// Data of "state", a thread's state.
struct State {
  // "working", "waiting", "idle" or "failed".
  std::string state;
  std::string work_dir;
  std::string branch;
  // A sentence for the person: why it failed, what it waits for.
  std::string text;
  std::vector<Repo> repos;
  std::string title;
  // For each repository, the machine it ran on.
  std::map<std::string, std::string> ran_on;
  std::string account;
  bool quiet = false;
};
VARNEL_RECORD(State, FIELD(state), FIELD_OMIT(work_dir), FIELD_OMIT(branch), FIELD_OMIT(text),
              FIELD_OMIT(repos), FIELD_OMIT(title), FIELD_OMIT(ran_on), FIELD_OMIT(account),
              FIELD_OMIT(quiet));

// Data of "turn_received": the acknowledged turn id.
struct TurnReceived {
  std::string turn;
};
VARNEL_RECORD(TurnReceived, FIELD(turn));

// Data of "folders": the configured folders after a change.
struct Folders {
  std::vector<std::string> folders;
};
VARNEL_RECORD(Folders, FIELD(folders));

// Data of "notify": a notification for the person's desktop.
struct Notify {
  std::string id;
  std::string kind;
  std::string title;
  std::string body;
  std::string path;
  std::string tag;
};
VARNEL_RECORD(Notify, FIELD(id), FIELD(kind), FIELD(title), FIELD(body), FIELD(path), FIELD(tag));

// Data of "open_to_others".
struct OpenToOthers {
  bool open = false;
};
VARNEL_RECORD(OpenToOthers, FIELD(open));

// Data of "company_device": whether the machine is still lent to a company.
struct CompanyDevice {
  bool lent = false;
};
VARNEL_RECORD(CompanyDevice, FIELD(lent));

// Data of "terminal": typed input, a new size or close, for the terminal
// named by the frame's thread_id.
struct TerminalInput {
  // "input", "resize" or "close".
  std::string op;
  // The keys typed.
  Bytes data;
  int cols = 0;
  int rows = 0;
};
VARNEL_RECORD(TerminalInput, FIELD(op), FIELD_OMIT(data), FIELD_OMIT(cols), FIELD_OMIT(rows));

}  // namespace varnel::link

namespace varnel::link {

// One MCP server as the hub carries it; values may hold ${NAME} and
// ${NAME:-default}, filled only when the server is used.
struct MCPServer {
  std::string type;  // "stdio", "http" or "sse"
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string url;
  std::map<std::string, std::string> headers;
};
VARNEL_RECORD(MCPServer, FIELD(type), FIELD_OMIT(command), FIELD_OMIT(args), FIELD_OMIT(env), FIELD_OMIT(url),
              FIELD_OMIT(headers));

// One server found in an agent's settings on this machine.
struct MCPFound {
  std::string source;  // "claude" or "codex"
  std::string where;   // the file, and " (<project>)" for a project's server
  std::string name;
  MCPServer server;
};
VARNEL_RECORD(MCPFound, FIELD(source), FIELD(where), FIELD(name), FIELD(server));

// The answer of "mcp_import".
struct MCPImported {
  std::vector<MCPFound> servers;
};
VARNEL_RECORD(MCPImported, FIELD(servers));

// The sub-record "mcp_test" of a request: the server to try.
struct MCPTest {
  std::string name;
  MCPServer server;
};
VARNEL_RECORD(MCPTest, FIELD(name), FIELD(server));

// The answer of "mcp_test".
struct MCPTested {
  bool ok = false;
  std::vector<std::string> tools;
  std::string error;
};
VARNEL_RECORD(MCPTested, FIELD(ok), FIELD_OMIT(tools), FIELD_OMIT(error));

}  // namespace varnel::link
