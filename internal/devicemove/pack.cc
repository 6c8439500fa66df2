/*
 * Gathers a session's repositories, loose files and conversation on the sending device and uploads
 * them as one sealed package. packSession makes a private spool folder, has packRepo write each
 * repository's bundle and staged patch there, and fills the manifest along the way. packedSize
 * then measures everything against the cap before a byte goes up, and writeStream pushes it
 * through tar, gzip and sealer into a PartSender. These steps find the spooled files by a
 * repository's index, so the manifest's repositories must keep the order in which they were
 * packed.
 */
#include "internal/devicemove/pack.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/random.h"
#include "internal/base/reason.h"
#include "internal/devicemove/archive.h"
#include "internal/git/run.h"

namespace varnel::devicemove {
namespace {

constexpr Duration kFetchTime = seconds(120);

constexpr std::string_view kHeadUnread = "HEAD of {} could not be read: {}";
constexpr std::string_view kBadTip =
    "The commits the hub names for {} are not commits ({}), so nothing was sent.";
constexpr std::string_view kNoBundle = "The commits of {} could not be bundled: {}";
constexpr std::string_view kStagedUnread = "What is staged in {} could not be read: {}";
constexpr std::string_view kNotSent = "The session could not be sent: {}";

std::string bundlePath(const std::string& spool, size_t i) {
  return fmt::format("{}/repos/{}.bundle", spool, i);
}
std::string stagedPath(const std::string& spool, size_t i) {
  return fmt::format("{}/staged-{}.patch", spool, i);
}

// "/home/proj/" gives "proj". Without a slash rfind returns npos, which plus 1 wraps to 0 and
// yields the whole string; "/" alone gives an empty one.
std::string lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path.substr(path.rfind('/') + 1));
}

// `args` followed by "--not" and the tips, when there are any.
std::vector<std::string> notTips(std::vector<std::string> args, const std::vector<std::string>& tips) {
  // Without tips nothing is excluded, so the caller's command covers the whole history of HEAD.
  if (tips.empty()) return args;
  args.push_back("--not");
  args.insert(args.end(), tips.begin(), tips.end());
  return args;
}

}  // namespace

Spool::~Spool() {
  if (!dir_.empty()) removeAll(dir_);
}

// The error_code form reports a failure instead of throwing it, which suits the call from Spool's
// destructor; the failure itself is ignored.
void removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

Result<Spool> spoolDir(const std::string& clone_root) {
  if (!clone_root.empty()) {
    const std::string parent = clone_root + "/.varnel-handoff";
    struct stat st {};
    // Only a folder of this user's own, not a link someone put there.
    if (MakeDirs(parent, 0700) && ::lstat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::geteuid()) {
      std::string dir = parent + "/h-" + RandomHex(8);
      // mkdir fails on a name that exists, so an old folder is never reused. Any failure in this
      // branch falls through to the temporary directory below; only a failure there is returned.
      if (::mkdir(dir.c_str(), 0700) == 0) return Spool(std::move(dir));
    }
  }
  return Spool(TRY(MakePrivateTempDir("varnel-handoff-")));
}

// Sorts the work into files to send and names to delete, going by git's lists and then by what is
// on disk. The lists are NUL-separated, so names with spaces or newlines arrive unquoted.
Result<WorkFiles> workFiles(const Context& ctx, const std::string& top) {
  git::Output changed =
      git::gitRun(ctx, top, {"diff", "-z", "--no-renames", "--name-only", "--diff-filter=d", "HEAD"});
  if (!changed.ok()) return Fail(changed.err->error());
  git::Output gone =
      git::gitRun(ctx, top, {"diff", "-z", "--no-renames", "--name-only", "--diff-filter=D", "HEAD"});
  if (!gone.ok()) return Fail(gone.err->error());
  git::Output untracked = git::gitRun(ctx, top, {"ls-files", "-z", "--others", "--exclude-standard"});
  if (!untracked.ok()) return Fail(untracked.err->error());
  WorkFiles out;
  std::set<std::string> seen;
  std::vector<std::string> names = git::splitOn(changed.out, '\0');
  for (auto& n : git::splitOn(untracked.out, '\0')) names.push_back(std::move(n));
  for (const auto& n : names) {
    // A trailing '/' is how ls-files shows a nested repository, which is not entered. Names under
    // .varnel/ are skipped because the worktrees of moved sessions live there.
    if (n.empty() || n.ends_with('/') || n.starts_with(".varnel/") || !seen.insert(n).second) continue;
    struct stat st {};
    // A name that git listed but that has vanished since counts as deleted. What is neither a
    // regular file nor a link, such as the directory of a changed submodule, goes into neither
    // list.
    if (::lstat((top + "/" + n).c_str(), &st) != 0) {
      out.deleted.push_back(n);
    } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
      out.files.push_back(n);
    }
  }
  for (const auto& n : git::splitOn(gone.out, '\0')) {
    if (!n.empty() && std::find(out.deleted.begin(), out.deleted.end(), n) == out.deleted.end()) {
      out.deleted.push_back(n);
    }
  }
  return out;
}

Result<manifestRepo> packRepo(const Context& ctx, size_t i, const RepoFacts& repo,
                              const std::vector<std::string>& tips, const std::string& spool) {
  const std::string& shown = repo.display;
  git::Output head = git::gitRun(ctx, repo.top, {"rev-parse", "HEAD"});
  if (!head.ok()) return Failf(fmt::runtime(kHeadUnread), shown, git::gitSays(*head.err));
  manifestRepo m{.name = repo.name,
                 .path = repo.top,
                 .branch = repo.branch,
                 .base = repo.base,
                 .remote = repo.remote,
                 .head = git::trimSpace(head.out),
                 .files = repo.files,
                 .deleted = repo.deleted,
                 .changed = repo.changed};
  // A tip that is no commit name refuses the pack before anything changes,
  // the fetch included.
  for (const auto& tip : tips) {
    if (!commitName(tip)) return Failf(fmt::runtime(kBadTip), shown, Quote(tip));
  }
  {
    // The outcome is dropped because the fetch only helps git know more of the tips. Offline,
    // fewer of them are kept and the bundle merely grows.
    ScopedContext fetch(WithTimeout(ctx, kFetchTime));
    (void)git::gitInput(fetch, repo.top, git::netEnv(fetch, repo.top), {},
                        {"fetch", "--quiet", "--no-tags", "origin"});
  }
  std::vector<std::string> kept;
  for (const auto& tip : tips) {
    // A tip this clone does not have is left out, since naming it after "--not" would make the git
    // commands below fail.
    if (TRY(git::gitAsk(ctx, repo.top, {"cat-file", "-e", tip + "^{commit}"}))) kept.push_back(tip);
  }
  // A count git never gave is no "nothing to send": without the bundle the
  // other side would lack the commits.
  git::Output count =
      TRY(git::answered(git::gitRun(ctx, repo.top, notTips({"rev-list", "--count", "HEAD"}, kept))));
  // Git refuses to create an empty bundle, so none is asked for at "0". With HEAD two commits past
  // a kept tip the count is "2", and the bundle carries just those two.
  if (count.ok() && git::trimSpace(count.out) != "0") {
    TRY(MakeDirs(spool + "/repos", 0700));
    git::Output made = git::gitRun(
        ctx, repo.top, notTips({"bundle", "create", "--quiet", bundlePath(spool, i), "HEAD"}, kept));
    if (!made.ok()) return Failf(fmt::runtime(kNoBundle), shown, git::gitSays(*made.err));
    m.bundle = true;
  }
  // The flags shut out colour, external diff tools and text conversion from the user's
  // configuration, so the output remains a patch that can be applied; --binary puts binary content
  // into it too.
  git::Output staged =
      git::gitRun(ctx, repo.top,
                  {"diff", "--cached", "--binary", "--no-color", "--no-ext-diff", "--no-textconv", "HEAD"});
  if (!staged.ok()) return Failf(fmt::runtime(kStagedUnread), shown, git::gitSays(*staged.err));
  // An empty diff writes no file and leaves m.staged false. packedSize and writeStream rely on
  // these flags to know which spool files exist.
  if (!staged.out.empty()) {
    TRY(WriteFileAtomic(stagedPath(spool, i), staged.out, {.mode = 0600}));
    m.staged = true;
  }
  return m;
}

// Adds up the sizes before compression, with a label for each item so that a refusal can name the
// largest. A file "src/a.txt" of a repository named "api" is labelled "api/src/a.txt".
Sized packedSize(const Package& pkg) {
  SizeTally tally;
  for (size_t i = 0; i < pkg.man.repos.size(); ++i) {
    const manifestRepo& r = pkg.man.repos[i];
    const std::string name = r.name.empty() ? lastElement(r.path) : r.name;
    if (r.bundle)
      tally.add(bundlePath(pkg.spool, i), "the commits of " + name + " that the other device lacks");
    if (r.staged) tally.add(stagedPath(pkg.spool, i), "what is staged in " + name);
    for (const auto& f : r.files) tally.add(r.path + "/" + f, r.name.empty() ? f : r.name + "/" + f);
  }
  for (const auto& f : pkg.root) tally.add(f.abs, f.rel);
  for (const auto& c : pkg.man.conversation) tally.add(pkg.agent_home + "/" + c, "the conversation");
  return Sized{tally.total(), tally.largest()};
}

Status writeStream(Sink& out, std::string_view key, std::string_view move_id, const Package& pkg,
                   const KeySource& ephemeral) {
  std::unique_ptr<Sealer> sealer = TRY(Seal(out, key, move_id, ephemeral));
  GzipWriter gz(*sealer);
  std::unique_ptr<TarWriter> tar = TRY(TarWriter::Open(gz));
  // The manifest is the first entry, so a reader of the stream meets it before the files it
  // describes.
  TRY(tar->addBytes(std::string(kManifestName), EncodeJson(pkg.man)));
  for (size_t i = 0; i < pkg.man.repos.size(); ++i) {
    const manifestRepo& r = pkg.man.repos[i];
    if (r.bundle) TRY(tar->addFile(repoEntry(i, kBundleName), bundlePath(pkg.spool, i)));
    if (r.staged) TRY(tar->addFile(repoEntry(i, kStagedName), stagedPath(pkg.spool, i)));
    for (const auto& f : r.files) TRY(tar->addFile(fileEntry(i, f), r.path + "/" + f));
  }
  for (const auto& f : pkg.root) TRY(tar->addFile(std::string(kRootDir) + f.rel, f.abs));
  for (const auto& c : pkg.man.conversation) {
    TRY(tar->addFile(std::string(kConversationDir) + c, pkg.agent_home + "/" + c));
  }
  // Closed from the inside out, since closing a layer can still write its ending into the one
  // beneath. An error before the last line leaves `out` unclosed, so the hub is sent no part
  // marked last.
  TRY(tar->Close());
  TRY(gz.Close());
  TRY(sealer->Close());
  return out.Close();
}

Result<DeviceMovePacked> packSession(const Context& ctx, const PackRequest& req, const Hub& hub,
                                     const std::function<void(const std::string&)>& progress,
                                     const Clock& clock, const KeySource& ephemeral) {
  if (req.key.empty()) return Fail(Error(std::string(kNoKey)));
  // Owns the folder that pkg.spool merely names, so it has to live until the upload ends; its
  // destructor clears the folder on every return.
  Spool spool = TRY(spoolDir(req.clone_root));
  DeviceMovePacked answer;
  Package pkg{.man = req.man, .spool = spool.dir(), .root = req.root, .agent_home = req.conversation.home};
  // Entries already in the request's manifest would shift the indexes that the spool file names
  // are built from.
  pkg.man.repos.clear();
  for (size_t i = 0; i < req.repos.size(); ++i) {
    const RepoFacts& r = req.repos[i];
    // Tips are looked up by display name. A repository without an entry gets none, and its whole
    // history is bundled.
    auto tips = req.tips.find(r.display);
    pkg.man.repos.push_back(TRY(packRepo(
        ctx, i, r, tips == req.tips.end() ? std::vector<std::string>{} : tips->second, spool.dir())));
    answer.files += r.changed;
  }
  pkg.man.root.clear();
  for (const auto& f : req.root) pkg.man.root.push_back(f.rel);
  // A reason replaces the conversation's files: the manifest and the answer both carry it, and the
  // answer says "summary" instead of "exact".
  if (!req.conversation.reason.empty()) {
    pkg.man.why = answer.why = req.conversation.reason;
    answer.conversation = "summary";
  } else {
    pkg.man.provider = req.provider;
    pkg.man.session_id = req.session_id;
    for (const auto& f : req.conversation.files) pkg.man.conversation.push_back(f.rel);
    answer.conversation = "exact";
  }
  const Sized sized = packedSize(pkg);
  // Checked before the sender exists, so a session over the cap sends nothing to the hub.
  if (sized.size > kCap) return Fail(Error(TooLarge(sized.size, sized.largest)));
  if (progress) progress("Sending the session to " + req.to_name + " (" + Human(sized.size) + ")…");
  PartSender sender(
      ctx, PartSender::Options{
               .hub = hub, .path = req.upload, .total = sized.size, .clock = &clock, .progress = progress});
  if (auto st = writeStream(sender, req.key, req.move_id, pkg, ephemeral); !st) {
    // The hub's own words pass through whole; the general wording would prefix them and cut them
    // to one line.
    if (isPlain(st.error())) return Fail(st.error());
    return Failf(fmt::runtime(kNotSent), firstLine(st.error().message()));
  }
  // Read after writeStream has closed the sender, so the last part is included. These are sealed,
  // compressed bytes, unlike the size told in the progress line.
  answer.bytes = sender.sent();
  return answer;
}

}  // namespace varnel::devicemove
