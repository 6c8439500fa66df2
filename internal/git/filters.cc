/*
 * Works out whether files would go through a required git filter whose program git cannot find,
 * and words the refusal. missingFilters reads the configuration and asks git about each program;
 * filterProblem then looks up the filter attribute of the paths and returns the first that meets a
 * missing filter. Git is asked for both because its own settings and search path decide what a
 * checkout would run. A command that can't be judged from its text is passed over.
 */
#include "internal/git/filters.h"

#include <filesystem>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/git/run.h"
#include "internal/git/snapshot.h"

namespace varnel::git {

const Error kFilterRefusal = Error::Sentinel("a required git filter cannot run here");

namespace {

// Git appends the alias's arguments after the final `f`, so the program name arrives as $1.
// Running the lookup as an alias also covers git's own program folder, which git puts on the PATH
// of what it starts.
constexpr std::string_view kWhichAlias =
    "alias.varnel-which=!f() { if command -v \"$1\" >/dev/null 2>&1; then echo found; else echo missing; fi; }; f";
constexpr std::string_view kLfsMessage =
    "This branch needs git-lfs, which Varnel can't run on this device: git cannot find {} there ({} goes through "
    "it). Install git-lfs (for example `brew install git-lfs`, then `git lfs install`), then try again.";
constexpr std::string_view kFilterMessage =
    "This branch's files go through the git filter {}, which Varnel can't run on this device: git cannot find {} "
    "there ({} goes through it). Set it up there, then try again.";
// '%' is not listed, so that "git-lfs smudge -- %f" can still be judged.
constexpr std::string_view kShellChars = "$`\"'|;&<>(){}\\~*?[";

// Runs of blanks count as one break, so no word is empty, and blank text gives an empty list.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The first path whose filter attribute names a missing filter, from the
// NUL-separated triples of check-attr.
std::optional<Error> firstHit(const std::string& out, const std::map<std::string, MissingFilter>& missing) {
  std::vector<std::string> fields = splitOn(out, '\0');
  // Each triple is path, attribute name, value, such as "data.bin", "filter", "lfs". The bound
  // keeps an incomplete tail, like the empty piece after the last NUL, from being read as a
  // triple.
  for (size_t i = 0; i + 2 < fields.size(); i += 3) {
    const std::string& path = fields[i];
    const std::string& value = fields[i + 2];
    auto it = missing.find(value);
    if (it == missing.end()) continue;
    return Error::WithCause(filterMessage(value, it->second.command, it->second.program, path),
                            kFilterRefusal);
  }
  return std::nullopt;
}

// The attributes `ref` itself gives the paths. check-attr --source arrived
// in git 2.40; older git (Debian's 2.39, Apple's) gets the same answer from
// --cached over a private index read from the ref.
Output attributesAt(const Context& ctx, const std::string& folder, const std::string& ref,
                    const std::string& input) {
  Output o = gitInput(ctx, folder, {}, input, {"check-attr", "--source=" + ref, "--stdin", "-z", "filter"});
  // A git that never ran would not run for the fallback either, so its error goes straight back;
  // any other failure leads to the second way.
  if (o.ok() || !o.ran()) return o;
  Result<std::string> dir = MakePrivateTempDir("varnel-index-");
  if (!dir) return o;
  const std::string index = (std::filesystem::path(*dir) / "index").string();
  // read-tree overwrites the index it is given, so it is pointed at a file in the temporary folder
  // and the repository's own index keeps its staged changes. The folder may go only after
  // check-attr has read that index.
  const EnvList env = {"GIT_INDEX_FILE=" + index};
  Output read = privateGit(ctx, folder, env, {"read-tree", ref});
  Output cached =
      read.ok() ? gitInput(ctx, folder, env, input, {"check-attr", "--cached", "--stdin", "-z", "filter"})
                : std::move(read);
  std::error_code ec;
  std::filesystem::remove_all(*dir, ec);
  return cached;
}

// A setting's value, "" when it is not set.
Result<std::string> setting(const Context& ctx, const std::string& folder, std::vector<std::string> args) {
  Output o = TRY(answered(gitRun(ctx, folder, std::move(args))));
  return trimSpace(o.out);
}

}  // namespace

// Absent `paths` and an empty list differ: the first checks every file of `ref`, the second gives
// nullopt. The filters are examined first, so a repository with none missing never has its files
// listed.
std::optional<Error> filterProblem(const Context& ctx, const std::string& folder, const std::string& ref,
                                   const std::optional<std::vector<std::string>>& paths,
                                   LocalAttributes local) {
  Result<std::map<std::string, MissingFilter>> missing = missingFilters(ctx, folder);
  if (!missing) return missing.error();
  if (missing->empty()) return std::nullopt;
  std::vector<std::string> list;
  if (paths) {
    list = *paths;
  } else {
    Output o = gitRun(ctx, folder, {"ls-tree", "-r", "-z", "--name-only", ref});
    if (!o.ran()) return o.err->err;
    if (!o.ok()) return std::nullopt;
    list = splitOn(o.out, '\0');
  }
  // Splitting at NUL can leave an empty piece at the end, which must not reach check-attr as a
  // path.
  std::erase_if(list, [](const std::string& p) { return p.empty(); });
  if (list.empty()) return std::nullopt;
  std::string input;
  for (const std::string& p : list) {
    input += p;
    input.push_back('\0');
  }
  Output at_ref = attributesAt(ctx, folder, ref, input);
  if (!at_ref.ran()) return at_ref.err->err;
  if (at_ref.ok()) {
    if (auto hit = firstHit(at_ref.out, *missing)) return hit;
  }
  // Attributes files in the working tree, even untracked ones, are consulted only on request, and
  // only once `ref` itself gave no hit.
  if (local == LocalAttributes::kYes) {
    Output here = gitInput(ctx, folder, {}, input, {"check-attr", "--stdin", "-z", "filter"});
    if (!here.ran()) return here.err->err;
    if (here.ok()) {
      if (auto hit = firstHit(here.out, *missing)) return hit;
    }
  }
  return std::nullopt;
}

Result<std::map<std::string, MissingFilter>> missingFilters(const Context& ctx, const std::string& folder) {
  Output o = TRY(
      answered(gitRun(ctx, folder, {"config", "--name-only", "--get-regexp", R"(^filter\..*\.required$)"})));
  std::map<std::string, MissingFilter> out;
  if (!o.ok()) return out;
  for (const std::string& raw : splitOn(o.out)) {
    const std::string line = trimSpace(raw);
    if (!line.starts_with("filter.") || !line.ends_with(".required")) continue;
    // 7 and 9 are the lengths of "filter." and ".required". "filter.required" passes both tests
    // above by sharing its dot, but has 15 characters, and the unsigned subtraction below would
    // wrap. "filter.lfs.required" has 19, which leaves 3 for "lfs".
    if (line.size() <= 7 + 9) continue;
    const std::string name = line.substr(7, line.size() - 7 - 9);
    // --type=bool makes git print "true" for spellings such as "yes" or "1" too.
    if (TRY(setting(ctx, folder, {"config", "--type=bool", "--get", "filter." + name + ".required"})) !=
        "true") {
      continue;
    }
    // Git prefers `process` over `smudge` when both are set, so the program is looked for in the
    // same order.
    std::string command = TRY(setting(ctx, folder, {"config", "--get", "filter." + name + ".process"}));
    if (command.empty())
      command = TRY(setting(ctx, folder, {"config", "--get", "filter." + name + ".smudge"}));
    if (command.empty()) continue;
    const std::string program = plainProgram(command);
    if (program.empty()) continue;
    if (TRY(gitSaysMissing(ctx, folder, program))) out[name] = MissingFilter{command, program};
  }
  return out;
}

// Returns "" when the program can't be told from the text alone: a leading assignment, shell
// syntax, or a relative path, whose meaning depends on the current folder. "git lfs
// filter-process" gives "git-lfs", the program behind the subcommand, while "git --version" gives
// "".
std::string plainProgram(const std::string& command) {
  std::vector<std::string> w = words(command);
  if (w.empty() || w[0].find('=') != std::string::npos) return "";
  if (command.find_first_of(kShellChars) != std::string::npos) return "";
  if (w[0].find('/') != std::string::npos && !w[0].starts_with("/")) return "";
  if (w[0] == "git") {
    if (w.size() > 1 && !w[1].starts_with("-")) return "git-" + w[1];
    return "";
  }
  return w[0];
}

Result<bool> gitSaysMissing(const Context& ctx, const std::string& folder, const std::string& program) {
  Output o = TRY(answered(gitRun(ctx, folder, {"-c", std::string(kWhichAlias), "varnel-which", program})));
  // Only a clear "missing" counts; a failed alias or other output is taken as not missing, so it
  // causes no refusal.
  return o.ok() && trimSpace(o.out) == "missing";
}

std::string filterMessage(const std::string& filter, const std::string& command, const std::string& program,
                          const std::string& path) {
  // A filter with another name whose command mentions lfs gets the LFS sentence as well, since the
  // same installation helps.
  if (filter == "lfs" || command.find("lfs") != std::string::npos) {
    return fmt::format(fmt::runtime(kLfsMessage), program, path);
  }
  return fmt::format(fmt::runtime(kFilterMessage), Quote(filter), program, path);
}

}  // namespace varnel::git
