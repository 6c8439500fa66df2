/*
 * Keeps the runner's per-thread records and trash list in memory and mirrors them to one JSON
 * file. A mutator changes data_ under mu_, releases it and then calls save(), which takes mu_
 * itself and so must not be called with it held. Calls that change nothing mostly return before
 * saving. Agent records pair a process with the runner instance that started it: endLeftovers uses
 * them for agents of runners that are gone, endOwnAgents for this runner's own.
 */
#include "internal/runner/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "internal/base/file.h"
#include "internal/git/branches.h"
#include "internal/host/leftovers.h"
#include "internal/host/proc_start.h"

namespace varnel::runner {

std::string sourceOf(const std::string& thread_id, const std::string& dir) {
  const std::string mark = "/.varnel/worktrees/" + thread_id;
  // The last match counts, so for a worktree nested in another worktree the source is the inner
  // repository's folder.
  size_t at = dir.rfind(mark);
  if (at == std::string::npos) return "";
  size_t after = at + mark.size();
  // The id must end at a path boundary: for thread "T", a folder ".../worktrees/T2" matches the
  // mark but is followed by '2', and gives "".
  if (after != dir.size() && dir[after] != '/') return "";
  std::filesystem::path src(dir.substr(0, at));
  // Leading slashes have to go, because appending an absolute path with /= would replace src
  // instead of extending it.
  std::string rest = dir.substr(after);
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  if (!rest.empty()) src /= rest;
  return src.string();
}

std::string instanceID(int pid) {
  // A pid alone can be reused by a later process; the start time tells the two apart.
  Result<std::int64_t> started = ProcessStartMicros(pid);
  if (!started) return "";
  return std::to_string(pid) + ":" + std::to_string(*started);
}

std::string instanceID() { return instanceID(::getpid()); }

std::shared_ptr<StateStore> StateStore::Load(std::string path, StateLoad with) {
  // The default logger is set before the move, since with_ is const inside the store.
  if (!with.log) with.log = Logger::Default();
  std::shared_ptr<StateStore> s(new StateStore(std::move(path), std::move(with)));
  if (!s->path_.empty()) {
    if (Result<std::string> text = ReadFile(s->path_, 64 << 20)) {
      // A file that does not decode is no error: the runner starts with
      // nothing and the next save writes a whole new file.
      if (Result<StateData> data = DecodeJson<StateData>(*text)) {
        MutexLock lock(s->mu_);
        s->data_ = std::move(*data);
      }
    }
  }
  if (s->with_.mark_guest) {
    // Git must run without hooks or credentials in a guest session's
    // folders from the first moment, before any turn of it starts again.
    std::vector<std::string> guests;
    {
      MutexLock lock(s->mu_);
      for (const auto& [id, p] : s->data_.projects) {
        if (!p.guest) continue;
        auto d = s->data_.dirs.find(id);
        if (d != s->data_.dirs.end()) guests.push_back(d->second);
        if (p.repos) {
          for (const auto& [name, folder] : *p.repos) guests.push_back(folder);
        }
      }
    }
    // The folders were gathered under the lock, but mark_guest runs without it, so a slow callback
    // does not hold up the store.
    for (const std::string& g : guests) {
      if (!g.empty()) s->with_.mark_guest(g);
    }
  }
  return s;
}

void StateStore::save() {
  if (path_.empty()) return;
  std::string text;
  std::uint64_t version;
  {
    MutexLock lock(mu_);
    Result<std::string> enc = TryEncodeJson(data_);
    // A failed encoding returns before a version is taken and leaves the file as it was.
    if (!enc) return;
    Result<std::string> indented = IndentJson(*enc);
    if (!indented) return;
    text = std::move(*indented);
    // The number is taken under the same lock as the encoding, so a higher version always holds a
    // later state.
    version = ++encoded_;
  }
  (void)MakeDirs(std::filesystem::path(path_).parent_path().string(), 0700);  // a failure shows in the write
  // A second mutex covers the disk write, so readers of data_ need not wait for it.
  MutexLock lock(write_mu_);
  // A later encoding has been written already: this older one must not
  // land over it.
  if (version <= written_) return;
  // written_ moves only on success, so after a failed write an older encoding still waiting may
  // land.
  if (WriteFileAtomic(path_, text, WriteOptions{.mode = 0600, .temp_name = TempName::kFixed}))
    written_ = version;
}

StateData StateStore::snapshot() {
  MutexLock lock(mu_);
  return data_;
}

std::vector<StateFile::Worktree> StateStore::worktrees() {
  MutexLock lock(mu_);
  std::vector<Worktree> out;
  for (const auto& [id, dir] : data_.worktrees) {
    auto src = data_.sources.find(id);
    // A recorded source wins; the path rule fills in when it is absent or empty.
    std::string source = src != data_.sources.end() && !src->second.empty() ? src->second : sourceOf(id, dir);
    out.push_back(Worktree{dir, source});
  }
  return out;
}

// keep is called with mu_ held, so it must not call back into the store.
void StateStore::forget(const std::function<bool(const std::string& path)>& keep) {
  bool changed = false;
  {
    MutexLock lock(mu_);
    for (auto it = data_.dirs.begin(); it != data_.dirs.end();) {
      auto p = data_.projects.find(it->first);
      bool read_only = p != data_.projects.end() && p->second.read_only;
      // Read-only sessions stay whatever keep says, and threads with a worktree are left to the
      // second loop.
      if (!read_only && data_.worktrees.count(it->first) == 0 && !keep(it->second)) {
        // This erase uses it->first, so it must come before the iterator's own entry is erased.
        data_.projects.erase(it->first);
        it = data_.dirs.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
    for (auto it = data_.worktrees.begin(); it != data_.worktrees.end();) {
      auto src = data_.sources.find(it->first);
      std::string source =
          src != data_.sources.end() && !src->second.empty() ? src->second : sourceOf(it->first, it->second);
      // A worktree is judged by its source folder, not by its own path; one whose source cannot be
      // told is dropped.
      if (source.empty() || !keep(source)) {
        data_.sources.erase(it->first);
        data_.dirs.erase(it->first);
        it = data_.worktrees.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
  }
  if (changed) save();
}

void StateStore::addWorktree(const std::string& thread_id, const std::string& dir,
                             const std::string& source) {
  {
    MutexLock lock(mu_);
    data_.worktrees[thread_id] = dir;
    data_.sources[thread_id] = source;
  }
  save();
}

void StateStore::setDir(const std::string& thread_id, const std::string& dir) {
  {
    MutexLock lock(mu_);
    data_.dirs[thread_id] = dir;
  }
  save();
}

std::optional<std::string> StateStore::dir(const std::string& thread_id) {
  MutexLock lock(mu_);
  auto it = data_.dirs.find(thread_id);
  if (it == data_.dirs.end()) return std::nullopt;
  return it->second;
}

std::string StateStore::dirOf(const std::string& thread_id) { return dir(thread_id).value_or(""); }

void StateStore::setProject(const std::string& thread_id, const ProjectSession& project) {
  {
    MutexLock lock(mu_);
    data_.projects[thread_id] = project;
  }
  save();
}

std::optional<ProjectSession> StateStore::project(const std::string& thread_id) {
  MutexLock lock(mu_);
  auto it = data_.projects.find(thread_id);
  if (it == data_.projects.end()) return std::nullopt;
  return it->second;
}

void StateStore::dropReadOnly(const std::string& thread_id) {
  {
    MutexLock lock(mu_);
    auto it = data_.projects.find(thread_id);
    // Sessions that are not read-only keep their records, and the early return skips the save.
    if (it == data_.projects.end() || !it->second.read_only) return;
    data_.projects.erase(it);
    data_.dirs.erase(thread_id);
  }
  save();
}

bool StateStore::reclaimed(const std::string& thread_id) {
  MutexLock lock(mu_);
  auto it = data_.reclaimed.find(thread_id);
  // An empty list counts as not reclaimed here, while reclaimedRepos still returns it as a present
  // value.
  return it != data_.reclaimed.end() && !it->second.empty();
}

void StateStore::setAgent(const std::string& thread_id, int pid, bool group) {
  // Without this runner's instance or the agent's start time a record
  // could never be told from a reused pid: nothing is recorded then.
  if (pid <= 0 || instance_.empty()) return;
  Result<ProcessStat> st = ReadProcessStat(pid);
  if (!st) return;
  {
    MutexLock lock(mu_);
    // The group flag is kept only if the agent leads its group: pid 500 in group 500 stores true,
    // pid 500 in group 480 stores false.
    data_.agents[thread_id] = AgentProc{pid, st->start, instance_, "", group && st->group == pid};
  }
  save();
}

void StateStore::clearAgent(const std::string& thread_id, int pid) {
  {
    MutexLock lock(mu_);
    auto it = data_.agents.find(thread_id);
    // The pid must match, so a late clear for a finished agent 500 leaves the record of its
    // successor 612 alone.
    if (it == data_.agents.end() || it->second.pid != pid) return;
    data_.agents.erase(it);
  }
  save();
}

std::map<std::string, AgentProc> StateStore::agents() {
  MutexLock lock(mu_);
  return data_.agents;
}

void StateStore::forgetThread(const std::string& thread_id) {
  {
    MutexLock lock(mu_);
    // The counts are added rather than joined with ||, which would stop at the first map that had
    // an entry.
    size_t n = data_.worktrees.erase(thread_id) + data_.sources.erase(thread_id) +
               data_.dirs.erase(thread_id) + data_.projects.erase(thread_id) +
               data_.reclaimed.erase(thread_id);
    if (n == 0) return;
  }
  save();
}

void StateStore::endLeftovers() {
  std::vector<std::pair<std::string, AgentProc>> candidates;
  for (const auto& [id, rec] : agents()) {
    // Agents of another runner that is still alive are left alone, as are this runner's own.
    if (rec.runner != instance_ && !RunnerAlive(rec.runner)) candidates.emplace_back(id, rec);
  }
  std::vector<Ending> endings;
  std::vector<bool> verified;
  for (const auto& [id, rec] : candidates) {
    std::optional<Ending> e = Verified(rec, false);
    // verified has one entry per candidate, while endings holds only the processes confirmed as
    // the recorded ones; the last loop depends on that matching index.
    verified.push_back(e.has_value());
    if (e) endings.push_back(*e);
  }
  // Records are cleared only after this returns, so if the runner dies during the wait, the next
  // run still finds them. The two 3 s limits make up the 6 s bound.
  if (!endings.empty()) EndAll(endings, nullptr, seconds(3), seconds(3), clock());
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& [id, rec] = candidates[i];
    if (verified[i]) {
      with_.log->Info("runner: ended an agent a previous run of Varnel left running",
                      {{"thread", id}, {"pid", rec.pid}});
    }
    // A candidate whose process was gone already is forgotten too.
    clearAgent(id, rec.pid);
  }
}

void StateStore::endOwnAgents(const std::function<void()>& meanwhile) {
  std::vector<Ending> endings;
  // Without an instance setAgent records nothing, so there is nothing of this runner's to look
  // for.
  if (!instance_.empty()) {
    for (const auto& [id, rec] : agents()) {
      if (rec.runner != instance_) continue;
      // An agent that does not lead its own group is closed with its
      // session by `meanwhile`.
      if (std::optional<Ending> e = Verified(rec, true); e && e->group) endings.push_back(*e);
    }
  }
  // Unlike in endLeftovers, the call is made even with no endings, because `meanwhile` is handed
  // over with it. The agent records are not cleared here.
  EndAll(endings, meanwhile, seconds(2), seconds(1), clock());
}

std::optional<std::vector<ReclaimedRepo>> StateStore::reclaimedRepos(const std::string& thread_id) {
  MutexLock lock(mu_);
  auto it = data_.reclaimed.find(thread_id);
  if (it == data_.reclaimed.end()) return std::nullopt;
  return it->second;
}

void StateStore::setReclaimed(const std::string& thread_id, const std::vector<ReclaimedRepo>& repos) {
  {
    MutexLock lock(mu_);
    data_.reclaimed[thread_id] = repos;
  }
  save();
}

void StateStore::unreclaim(const std::string& thread_id) {
  {
    MutexLock lock(mu_);
    // Erasing nothing means nothing changed, so the file is not rewritten.
    if (data_.reclaimed.erase(thread_id) == 0) return;
  }
  save();
}

void StateStore::putTrash(const std::string& id, const TrashItem& item) {
  {
    MutexLock lock(mu_);
    data_.trash[id] = item;
  }
  save();
}

std::optional<TrashItem> StateStore::trashItem(const std::string& id) {
  MutexLock lock(mu_);
  auto it = data_.trash.find(id);
  if (it == data_.trash.end()) return std::nullopt;
  return it->second;
}

void StateStore::dropTrash(const std::string& id) {
  {
    MutexLock lock(mu_);
    if (data_.trash.erase(id) == 0) return;
  }
  save();
}

std::vector<std::string> StateStore::trashIDs() {
  std::vector<std::pair<WallTime, std::string>> by_time;
  {
    MutexLock lock(mu_);
    for (const auto& [id, item] : data_.trash) by_time.emplace_back(item.at, id);
  }
  // Sorting works on copies, after the unlock. Items with equal times keep the order they were
  // read in: a at 5, b at 3 and c at 5 give b, a, c.
  std::stable_sort(by_time.begin(), by_time.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [at, id] : by_time) out.push_back(std::move(id));
  return out;
}

std::int64_t StateStore::trashBytes() {
  MutexLock lock(mu_);
  std::int64_t sum = 0;
  for (const auto& [id, item] : data_.trash) sum += item.bytes;
  return sum;
}

}  // namespace varnel::runner
