/*
 * Turns one agent conversation into a package with its digest, and turns such a package back into
 * files under an agent's folder; smaller helpers vet names and pick folders for job worktrees.
 * Packing trims transcripts to whole lines and hands them to Pack with a manifest of the old
 * folders. Placing uses those folders to rewrite paths, gathers the results in memory, and then
 * drops the old copy and writes. The two directions meet in the manifest: what packChief records
 * is what placeChiefPackage compares and replaces.
 */
#include "internal/chiefpkg/chief.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/random.h"
#include "internal/base/reason.h"
#include "internal/base/text.h"
#include "internal/chiefpkg/package.h"
#include "internal/devicemove/rewriter.h"
#include "internal/git/run.h"

namespace varnel::chiefpkg {
namespace {

namespace fs = std::filesystem;

// Problems of placing, word for word as the person reads them.
constexpr std::string_view kNotAddress = "the hub named an address that is not a conversation package's";
constexpr std::string_view kNotWhole = "the conversation did not arrive whole";
constexpr std::string_view kUnreadable = "the conversation could not be read";
constexpr std::string_view kNotThisChat = "the conversation that came is not this chat's";
constexpr std::string_view kStrange = "files came that are not this chat's conversation, so none were placed";
constexpr std::string_view kUnsafe =
    "the conversation could not be rewritten for this device's folders safely";
constexpr std::string_view kOutside = "the conversation names a place outside the agent's folder";
constexpr std::string_view kNotOne = "not exactly one transcript of this chat came";
constexpr std::string_view kNotWritten = "the conversation could not be written here: ";
// Packing.
constexpr std::string_view kCannotSend = "The conversation cannot be sent: ";
// A phrase without its full stop: packChief puts kCannotSend before it and "." after it.
constexpr std::string_view kNotFound = "the conversation was not found on this device";

Placed problem(std::string_view text) { return Placed{.placed = false, .problem = std::string(text)}; }

}  // namespace

Result<std::string> chiefPath(std::string_view hub_url, std::string_view path) {
  static const RE2 form("/api/v1/machine-chief/[0-9a-f]{48}");
  if (!RE2::FullMatch(path, form)) return Fail(Error(std::string(kNotAddress)));
  while (hub_url.ends_with('/')) hub_url.remove_suffix(1);
  return std::string(hub_url) + std::string(path);
}

bool jobBranchOK(std::string_view branch) {
  // One character and up to 80 more make at most 81 after "chief/". With no slash allowed there,
  // the name is a single folder name, which is how jobDir uses it.
  static const RE2 re("chief/[a-z0-9][a-z0-9-]{0,80}");
  return RE2::FullMatch(branch, re);
}

bool baseBranchOK(std::string_view base) {
  static const RE2 re("[A-Za-z0-9._/-]{1,200}");
  // The character class admits dots and dashes, so these two forms need their own tests: ".." is
  // range syntax in git, and a leading "-" reads as an option on a command line.
  return RE2::FullMatch(base, re) && base.find("..") == std::string_view::npos && !base.starts_with('-');
}

bool repoNameOK(std::string_view repo) {
  // The first character excludes "." and "-", which rules out ".git" and ".."; with no slash
  // either, chiefClone's join stays directly under the chat folder.
  static const RE2 re("[A-Za-z0-9_][A-Za-z0-9._-]{0,200}");
  return RE2::FullMatch(repo, re);
}

namespace {

// Only existence counts, because .git is a folder in a clone but a plain file in a worktree.
bool holdsGit(const std::string& dir) {
  struct stat st;
  return ::stat((dir + "/.git").c_str(), &st) == 0;
}

}  // namespace

Result<std::string> chiefClone(const std::string& chat_dir, const std::string& repo) {
  if (!repo.empty()) {
    if (!repoNameOK(repo)) return Failf("Name one of the project's repositories.");
    const std::string dir = chat_dir + "/" + repo;
    if (!holdsGit(dir)) return Failf("{} is not one of the project's repositories on this device.", repo);
    return dir;
  }
  // The chat folder wins when it is itself a repository, even if folders inside it are
  // repositories too.
  if (holdsGit(chat_dir)) return chat_dir;
  std::string found;
  for (const std::string& name : SortedNames(chat_dir)) {
    const std::string dir = chat_dir + "/" + name;
    struct stat st;
    // Dot folders are passed over, among them ".sessions", where jobDir puts its worktrees. stat
    // follows links, so a link to a repository folder counts.
    if (name.starts_with('.') || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !holdsGit(dir))
      continue;
    // A second match is an error rather than a silent choice of the first by name.
    if (!found.empty()) return Failf("Say which of the project's repositories (repo).");
    found = dir;
  }
  if (found.empty()) return Failf("Say which of the project's repositories (repo).");
  return found;
}

Result<std::string> jobDir(const std::string& chat_dir, const std::string& short_id,
                           const std::string& branch) {
  constexpr std::string_view kPrefix = "chief/";
  // Branch "chief/fix" with short id "abcd1234" gives ".sessions/abcd1234-job/fix", or "fix-2"
  // when that is taken.
  const std::string name = branch.starts_with(kPrefix) ? branch.substr(kPrefix.size()) : branch;
  const std::string dir = FreePath(chat_dir + "/.sessions/" + short_id + "-job/" + name);
  // Makes the parents and leaves the last folder to the caller.
  TRY(MakeDirs(dir.substr(0, dir.rfind('/')), 0755));
  return dir;
}

Placed placeChiefPackage(const devicemove::ConversationHost& host, std::string_view package,
                         std::string_view digest, const std::string& work_dir, const std::string& provider,
                         const std::string& account, const std::string& session_id) {
  if (!digest.empty() && Sha256Hex(package) != digest) return problem(kNotWhole);
  auto unpacked = Unpack(package, kUnpackCap);
  if (!unpacked) return problem(kUnreadable);
  const Manifest& m = unpacked->manifest;
  if (m.provider != provider || m.session_id != session_id) return problem(kNotThisChat);
  auto agent_dir = devicemove::agentHome(host, provider, account);
  if (!agent_dir) return problem(agent_dir.error().message());
  const std::string& root = *agent_dir;

  // A pair with no old folder would match everywhere; a manifest without
  // its folders just has nothing of them rewritten.
  std::vector<devicemove::Pair> pairs;
  if (!m.from_dir.empty()) pairs.push_back({m.from_dir, work_dir});
  // A home that cannot be told is no failure here; that pair is just left out.
  if (auto home = host.home(); home && !home->empty() && !m.from_home.empty())
    pairs.push_back({m.from_home, *home});
  const devicemove::Rewriter rewriter = devicemove::NewRewriter(m.from_os, host.osName(), std::move(pairs));

  // Every check and every rewrite before anything is removed or written.
  struct Target {
    std::string dest;
    std::string content;
  };
  std::vector<Target> targets;
  int transcripts = 0;
  // Not const, since each file's data is moved out into the rewriter or the target list.
  for (File& f : unpacked->files) {
    const std::string mapped = devicemove::conversationTarget(provider, session_id, f.Rel, work_dir);
    // One path that maps to nothing refuses the whole package, not just that file.
    if (mapped.empty()) return problem(kStrange);
    if (devicemove::isTranscript(f.Rel, session_id)) ++transcripts;
    // Other files keep their bytes as they came, old folder names included.
    if (f.Rel.ends_with(".jsonl")) {
      auto lines = rewriter.Lines(std::move(f.Data));
      if (!lines) return problem(kUnsafe);
      f.Data = std::move(*lines);
    }
    std::string dest = root + "/" + mapped;
    if (!git::inside(dest, root)) return problem(kOutside);
    targets.push_back({std::move(dest), std::move(f.Data)});
  }
  // With none there would be nothing to resume, with two no telling which is the conversation.
  if (transcripts != 1) return problem(kNotOne);

  // First step that changes the disk. The old copy may lie under another project folder or date
  // than the new one, so overwriting alone would leave both.
  dropConversation(provider, root, session_id);
  for (const Target& t : targets) {
    Status st = MakeDirs(t.dest.substr(0, t.dest.rfind('/')), 0700);
    if (st) {
      st = WriteFileAtomic(
          t.dest, t.content,
          WriteOptions{.mode = 0600, .temp_suffix = std::string(kTempSuffix), .temp_name = TempName::kFixed});
    }
    if (!st) return problem(std::string(kNotWritten) + firstLine(st.error().message()));
  }
  return Placed{.placed = true};
}

void dropConversation(const std::string& provider, const std::string& agent_dir,
                      const std::string& session_id) {
  // The id becomes part of paths that are deleted, one of them recursively, so an unusable id ends
  // the call before any path is built.
  if (!devicemove::usableSessionID(session_id)) return;
  std::error_code ec;
  if (provider == "codex") {
    // Collected first and removed afterwards, so the tree does not change under the iterator. A
    // missing folder sets ec and the loop does not run.
    std::vector<fs::path> doomed;
    for (auto it = fs::recursive_directory_iterator(agent_dir + "/sessions", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // is_regular_file follows links, so links need the second test to be left alone.
      if (it->is_regular_file(ec) && !it->is_symlink(ec) &&
          devicemove::isTranscript(it->path().filename().string(), session_id))
        doomed.push_back(it->path());
    }
    for (const fs::path& p : doomed) fs::remove(p, ec);
  } else if (provider == "claude") {
    for (auto it = fs::directory_iterator(agent_dir + "/projects", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      const fs::path transcript = it->path() / (session_id + ".jsonl");
      // symlink_status looks at the entry itself, so a dangling link counts as a transcript. A
      // side folder without a transcript beside it stays.
      if (!fs::exists(fs::symlink_status(transcript, ec))) continue;
      fs::remove(transcript, ec);
      fs::remove_all(it->path() / session_id, ec);
    }
  }
}

std::string_view cutAfterLastNewline(std::string_view data) {
  // "a\nb\nc" becomes "a\nb\n"; text without a newline becomes empty.
  const size_t nl = data.rfind('\n');
  return nl == std::string_view::npos ? std::string_view() : data.substr(0, nl + 1);
}

Result<Packed> packChief(const devicemove::ConversationHost& host, const std::string& provider,
                         const std::string& account, const std::string& session_id,
                         const std::string& from_dir) {
  const devicemove::ConversationFiles listed =
      devicemove::conversationFiles(host, provider, account, session_id);
  if (!listed.reason.empty()) return Failf("{}{}.", kCannotSend, listed.reason);
  auto home = host.home();
  Manifest m{.version = kVersion,
             .from_os = host.osName(),
             .from_home = home ? *home : std::string(),
             .from_dir = from_dir,
             .provider = provider,
             .session_id = session_id};
  std::vector<File> files;
  uint64_t total = 0;
  for (const devicemove::convFile& f : listed.files) {
    auto data = ReadFile(f.abs, kMaxFilesBytes);
    if (!data) {
      // Tells a file over the cap from one that cannot be read: the first ends the packing, the
      // second may be skipped.
      if (struct stat st;
          ::stat(f.abs.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kMaxFilesBytes)
        return Fail(Error(std::string(kTooLargeToKeep)));
      // A side file that went away or cannot be read is left out; without
      // its transcript the package would replace the hub's copy with one no
      // machine can resume, so then nothing is sent.
      if (devicemove::isTranscript(f.rel, session_id)) return Failf("{}{}.", kCannotSend, kNotFound);
      continue;
    }
    // Trimmed before counting, so the total covers what is sent.
    if (f.rel.ends_with(".jsonl")) data->resize(cutAfterLastNewline(*data).size());
    total += data->size();
    // The cap also holds for the sum: two files of 300 MiB each pass the read above but fail here
    // at 600 against 512.
    if (total > kMaxFilesBytes) return Fail(Error(std::string(kTooLargeToKeep)));
    // Recorded only once the file is in, so the manifest lists just the files packed, in the same
    // order.
    m.conversation.push_back(f.rel);
    files.push_back(File{.Rel = f.rel, .Data = std::move(*data)});
  }
  std::string package = TRY(Pack(m, files));
  if (package.size() > kMaxPackage) return Fail(Error(std::string(kTooLargeToKeep)));
  // Hashed before the move below empties the string; placeChiefPackage compares against these same
  // bytes.
  std::string digest = Sha256Hex(package);
  return Packed{.package = std::move(package), .sha256 = std::move(digest)};
}

}  // namespace varnel::chiefpkg
