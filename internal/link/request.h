// The one record of every "request" frame's data, and the "response" that
// answers it. A request fills its kind, the folder keys its kind needs and
// at most the one sub-record of its kind; sub-records stay raw JSON so that
// each handler decodes its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/record.h"
#include "internal/link/actions.h"
#include "internal/link/provider_runtime.h"

namespace varnel::link {

// A hub repository: its id, its name and the addresses it may be cloned
// from.
struct Repository {
  std::string id;
  std::string name;
  std::vector<std::string> urls;
};
VARNEL_RECORD(Repository, FIELD(id), FIELD(name), FIELD(urls));

struct Request {
  std::string kind;
  std::string scope;
  std::string path;
  std::string work_dir;
  std::string repo;
  std::string message;
  int cols = 0;
  int terminal = 0;
  int rows = 0;
  std::vector<Repository> repositories;
  std::string clone_url;
  std::string into;
  RawJson skill;
  RawJson mcp_test;
  std::string name;
  std::string account;
  std::vector<std::string> account_folders;
  std::vector<std::string> codex_folders;
  RawJson account_add;
  std::vector<ProviderRuntime> providers;
  RawJson update;
  RawJson install;
  RawJson auth_start;
  std::string auth_flow;
  RawJson auth_input;
  bool with_agents = false;
  std::string title_rules;
  RawJson describe;
  RawJson switch_;
  RawJson trash;
  RawJson live;
  RawJson screen;
  RawJson steer;
  RawJson steer_now;
  RawJson usage_source;
  std::string action_id;
  std::vector<Action> actions;
  RawJson secret;
  RawJson rewind;
  RawJson reclaim;
  RawJson side;
  RawJson review;
  std::string task_id;
  RawJson plan;
  RawJson shot;
  RawJson move;
  RawJson checkout;
  RawJson search;
  std::vector<std::string> sessions;
  RawJson write;
  RawJson exec;
  RawJson shares;
  RawJson raw;
  RawJson next;
  RawJson merge;
  RawJson limits;
  RawJson reset;
  RawJson devices;
  RawJson artifact;
  RawJson start_branches;
  RawJson device_move;
  RawJson deploy_logs;
  RawJson deploy_containers;
  RawJson import;
  RawJson chief_pack;
  RawJson chief_worktree;
  RawJson find_repo;
};
VARNEL_RECORD(Request, FIELD(kind), FIELD_OMIT(scope), FIELD_OMIT(path), FIELD(work_dir), FIELD_OMIT(repo),
              FIELD_OMIT(message), FIELD_OMIT(cols), FIELD_OMIT(terminal), FIELD_OMIT(rows),
              FIELD_OMIT(repositories), FIELD_OMIT(clone_url), FIELD_OMIT(into), FIELD_OMIT(skill),
              FIELD_OMIT(mcp_test), FIELD_OMIT(name), FIELD_OMIT(account), FIELD_OMIT(account_folders),
              FIELD_OMIT(codex_folders), FIELD_OMIT(account_add), FIELD_OMIT(providers), FIELD_OMIT(update),
              FIELD_OMIT(install), FIELD_OMIT(auth_start), FIELD_OMIT(auth_flow), FIELD_OMIT(auth_input),
              FIELD_OMIT(with_agents), FIELD_OMIT(title_rules), FIELD_OMIT(describe),
              FIELD_OMIT_AS(switch_, "switch"), FIELD_OMIT(trash), FIELD_OMIT(live), FIELD_OMIT(screen),
              FIELD_OMIT(steer), FIELD_OMIT(steer_now), FIELD_OMIT(usage_source), FIELD_OMIT(action_id),
              FIELD_OMIT(actions), FIELD_OMIT(secret), FIELD_OMIT(rewind), FIELD_OMIT(reclaim),
              FIELD_OMIT(side), FIELD_OMIT(review), FIELD_OMIT(task_id), FIELD_OMIT(plan), FIELD_OMIT(shot),
              FIELD_OMIT(move), FIELD_OMIT(checkout), FIELD_OMIT(search), FIELD_OMIT(sessions),
              FIELD_OMIT(write), FIELD_OMIT(exec), FIELD_OMIT(shares), FIELD_OMIT(raw), FIELD_OMIT(next),
              FIELD_OMIT(merge), FIELD_OMIT(limits), FIELD_OMIT(reset), FIELD_OMIT(devices),
              FIELD_OMIT(artifact), FIELD_OMIT(start_branches), FIELD_OMIT(device_move),
              FIELD_OMIT(deploy_logs), FIELD_OMIT(deploy_containers), FIELD_OMIT(import),
              FIELD_OMIT(chief_pack), FIELD_OMIT(chief_worktree), FIELD_OMIT(find_repo));

// The answer to a request: a refusal in `error` alone, or the answer
// record in `data` ("{}" for a kind with nothing to report).
struct Response {
  std::string error;
  bool not_found = false;
  RawJson data;
};
VARNEL_RECORD(Response, FIELD_OMIT(error), FIELD_OMIT(not_found), FIELD_OMIT(data));

// A refusal for people.
inline Response Refuse(std::string error, bool not_found = false) {
  return Response{.error = std::move(error), .not_found = not_found};
}

// A request's sub-record as T: nothing when it is absent or null, the
// error when it does not read.
template <typename T>
Result<std::optional<T>> DecodeSub(const RawJson& raw) {
  if (raw.empty() || raw.text == "null") return std::optional<T>();
  Result<T> r = DecodeJson<T>(raw.text);
  if (!r) return Fail(std::move(r).error());
  return std::optional<T>(std::move(*r));
}

// The `merge` sub-record: fast-forward `base` on origin to `branch`.
struct MergeAsk {
  std::string branch;
  std::string base;
};
VARNEL_RECORD(MergeAsk, FIELD(branch), FIELD(base));

// The `steer_now` sub-record: the steered message to read at once.
struct SteerNow {
  std::string id;
};
VARNEL_RECORD(SteerNow, FIELD(id));

// The `deploy_logs` sub-record, and its answer.
struct DeployLogsAsk {
  std::string environment;
  std::string service;
  int lines = 0;
};
VARNEL_RECORD(DeployLogsAsk, FIELD(environment), FIELD_OMIT(service), FIELD(lines));
struct DeployLogsAnswer {
  std::string text;
};
VARNEL_RECORD(DeployLogsAnswer, FIELD(text));

// The answers of commit, push and merge; the remote facts are written
// inline.
struct Commit {
  std::string sha;
  std::string branch;
  std::string summary;
  bool has_origin = false;
  std::string github;
  std::string base;
  bool upstream = false;
  int64_t ahead = 0;
};
VARNEL_RECORD(Commit, FIELD(sha), FIELD(branch), FIELD(summary), FIELD(has_origin), FIELD_OMIT(github),
              FIELD_OMIT(base), FIELD(upstream), FIELD(ahead));
struct Push {
  std::string branch;
  bool has_origin = false;
  std::string github;
  std::string base;
  bool upstream = false;
  int64_t ahead = 0;
};
VARNEL_RECORD(Push, FIELD(branch), FIELD(has_origin), FIELD_OMIT(github), FIELD_OMIT(base), FIELD(upstream),
              FIELD(ahead));
struct Merged {
  std::string sha;
  std::string branch;
  std::string base;
};
VARNEL_RECORD(Merged, FIELD(sha), FIELD(branch), FIELD(base));

// One TCP listener of a session's processes, and the answer of `servers`.
struct Server {
  int port = 0;
  std::string host;
  int pid = 0;
  std::string command;
  std::string dir;
};
VARNEL_RECORD(Server, FIELD(port), FIELD(host), FIELD(pid), FIELD(command), FIELD(dir));
struct Servers {
  std::vector<Server> servers;
  // False when this machine cannot list listeners.
  bool supported = false;
};
VARNEL_RECORD(Servers, FIELD(servers), FIELD(supported));

// A terminal opened or rejoined: its kept output and where that ends in
// the terminal's whole output.
struct TerminalOpened {
  Bytes scrollback;
  int64_t end = 0;
  bool hidden = false;
};
VARNEL_RECORD(TerminalOpened, FIELD(scrollback), FIELD(end), FIELD_OMIT(hidden));

// The command a terminal runs now; left out when it is idle.
struct TerminalBusy {
  std::string command;
};
VARNEL_RECORD(TerminalBusy, FIELD_OMIT(command));

// A file saved over a session's file, and a plan stored in its folder.
struct Saved {
  std::string path;
  int64_t size = 0;
  std::string hash;
  bool conflict = false;
};
VARNEL_RECORD(Saved, FIELD(path), FIELD(size), FIELD(hash), FIELD_OMIT(conflict));
struct SavedPlan {
  std::string path;
};
VARNEL_RECORD(SavedPlan, FIELD(path));

// The folder now allowed (`allow`, `clone`).
struct Place {
  std::string path;
};
VARNEL_RECORD(Place, FIELD(path));

// A local clone of a hub repository, and the answer of `places`.
struct Found {
  std::string path;
  std::string repository_id;
  std::string repository;
};
VARNEL_RECORD(Found, FIELD(path), FIELD(repository_id), FIELD(repository));
struct Places {
  std::vector<std::string> folders;
  std::vector<Found> found;
  std::string clone_root;
};
VARNEL_RECORD(Places, FIELD(folders), FIELD(found), FIELD(clone_root));

// The remote screen's state as `remote_status` reports it.
struct DesktopStatus {
  bool supported = false;
  bool on = false;
  bool control = false;
  std::string platform;
  std::string screen_access;
  std::string input_access;
  std::string note;
};
VARNEL_RECORD(DesktopStatus, FIELD(supported), FIELD(on), FIELD(control), FIELD_OMIT(platform),
              FIELD_OMIT(screen_access), FIELD_OMIT(input_access), FIELD_OMIT(note));
// A viewer's request to watch this computer's screen: the `screen`
// sub-record of a "screen" request.
struct ScreenAsk {
  std::string ticket;  // the relay's ticket; the runner dials with it
  std::string mode;    // "control" lets the viewer control the screen
  std::string who;
};
VARNEL_RECORD(ScreenAsk, FIELD(ticket), FIELD(mode), FIELD(who));
struct RemoteStatus {
  bool shell = true;
  std::string home;
  DesktopStatus desktop;
};
VARNEL_RECORD(RemoteStatus, FIELD(shell), FIELD_OMIT(home), FIELD(desktop));

// The `side` sub-record of a side question about a session's
// conversation, and its answer.
struct SideAsk {
  std::string session_id;
  std::string resume_at;  // "" for the whole conversation
  std::string prompt;
  std::string model;     // "" for the default
  std::string fallback;  // a second model to try; "" for none
};
VARNEL_RECORD(SideAsk, FIELD(session_id), FIELD_OMIT(resume_at), FIELD(prompt), FIELD_OMIT(model),
              FIELD_OMIT(fallback));
struct SideAnswer {
  std::string text;
  std::string model;  // the model that answered
};
VARNEL_RECORD(SideAnswer, FIELD(text), FIELD_OMIT(model));

// The answer of `name`: the session's new title.
struct Naming {
  std::string title;
};
VARNEL_RECORD(Naming, FIELD(title));

// Reads a request's data; errors name the key that did not read.
Result<Request> DecodeRequest(const RawJson& data);

}  // namespace varnel::link
