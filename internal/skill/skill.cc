/*
 * Builds skills from a git repository or a single text, and keeps them as folders on disk. FromGit
 * clones into a temporary folder and hands over to fromClone, which reads blobs straight from the
 * bare repository; FromText wraps one text. Both end in Check, and Write runs it again before
 * touching the disk. The marker file that Write leaves is the state shared between calls: Write
 * replaces, and Sync deletes, only real folders that carry it, while List reads the source address
 * back from it.
 */
#include "internal/skill/skill.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <filesystem>
#include <ranges>
#include <set>
#include <system_error>

#include "internal/base/env.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/text.h"

namespace varnel::skill {
namespace fs = std::filesystem;
namespace {

// Remove returns this one value for a missing skill and IsNotExist tests for it, so callers need
// not compare message text.
const Error kErrNotExist = Error::Sentinel("skill: no such skill");

constexpr std::string_view kBadAddress =
    "Give the https address of a public git repository, such as https://github.com/anthropics/skills.";
// Takes the skill's name and the limit in KB, in that order; kMaxText / 1024 gives 512.
constexpr std::string_view kTooLarge = "The skill {} is too large: at most {} KB of text.";

// The marker file's JSON. Write and Sync look only at whether the file exists; List alone reads
// the source in it.
struct Marker {
  std::string source;
};
VARNEL_RECORD(Marker, FIELD(source));

// A NUL byte is valid UTF-8, so it needs its own test to keep binary data out.
bool plainText(std::string_view s) { return s.find('\0') == std::string_view::npos && ValidUtf8(s); }

// Runs of spaces count as one separator and give no empty parts. git pads the size column of
// ls-tree -l with spaces, so a plain split would break the count of four that fromClone relies on.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    const size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// True for an IP literal in a loopback, private, link-local or all-zero range. A host written as a
// name lands in the default case and is left to the tests in CheckURL.
bool blockedIP(const boost::urls::url_view& u) {
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4: {
      const auto b = u.host_ipv4_address().to_bytes();
      // The mask keeps the high four bits of the second byte, which covers 172.16 to 172.31: 31 &
      // 0xf0 is 16, while 32 & 0xf0 is 32.
      return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
             (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254) ||
             (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0);
    }
    case boost::urls::host_type::ipv6: {
      const auto a = u.host_ipv6_address();
      const auto b = a.to_bytes();
      // An IPv4 address can be written inside an IPv6 one, as in ::ffff:10.0.0.1. Its four bytes
      // are then b[12] to b[15] and must meet the same ranges, or this spelling would get past the
      // IPv4 case.
      if (a.is_v4_mapped()) {
        return b[12] == 127 || b[12] == 10 || (b[12] == 172 && (b[13] & 0xf0) == 16) ||
               (b[12] == 192 && b[13] == 168) || (b[12] == 169 && b[13] == 254) ||
               (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0);
      }
      const bool zero = std::all_of(b.begin(), b.end(), [](unsigned char c) { return c == 0; });
      // The masks match prefixes that end inside a byte: fc00::/7 takes in fc and fd, and
      // fe80::/10 takes in fe80 to febf.
      return a.is_loopback() || zero || (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
    }
    default:
      return false;
  }
}

// Runs git with nothing of the machine's git settings, prompts or
// credential programs taking part.
Result<std::string> git(const Context& ctx, const GitOptions& o, const std::string& folder,
                        std::vector<std::string> args) {
  const std::string first = args.empty() ? "" : args[0];
  ProcessOptions p;
  p.argv = {o.git};
  p.argv.insert(p.argv.end(), args.begin(), args.end());
  // HOME is moved as well as the config variables, because files such as .netrc are looked up
  // there and could supply credentials.
  p.env =
      EnvWith(Environ(), {"GIT_TERMINAL_PROMPT=0", "GIT_ASKPASS=", "SSH_ASKPASS=", "GIT_CONFIG_NOSYSTEM=1",
                          "GIT_CONFIG_GLOBAL=/dev/null", "HOME=" + folder});
  p.dir = folder;
  p.pipe_stdout = true;
  Result<RunOutput> out = Run(ctx, std::move(p), {}, 64 << 20);
  // Two different failures: the run itself failed, or git ran and ended with a bad status, in
  // which case its own error output is passed on.
  if (!out) return Failf("git {}: {}: ", first, out.error().message());
  if (!out->status.Ok()) return Failf("git {}: {}: {}", first, out->status.String(), TrimSpace(out->err));
  return std::move(out->out);
}

struct Entry {
  std::string mode, sha, path;
  size_t size = 0;
};
// A candidate skill whose SKILL.md has been read. folder is "" for a skill at the repository's
// root, and main holds the full text so that it is not fetched twice.
struct Found {
  std::string folder, name, desc, main;
};

std::string lastPart(std::string_view s) {
  const size_t slash = s.rfind('/');
  return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

Result<Skill> fromClone(const Context& ctx, const GitOptions& o, const std::string& repo,
                        const std::string& address, const std::string& wanted) {
  // With -z the records end in NUL and paths are not quoted, so unusual file names arrive
  // unchanged. Each record reads "mode type sha size", a tab, then the path.
  Result<std::string> listing = git(ctx, o, repo, {"ls-tree", "-r", "-l", "-z", "HEAD"});
  if (!listing) return Failf("{} has no commits to read.", address);
  std::vector<Entry> entries;
  for (std::string_view rec :
       std::views::split(std::string_view(*listing), '\0') |
           std::views::transform([](auto r) { return std::string_view(r.begin(), r.end()); })) {
    const size_t tab = rec.find('\t');
    // The piece after the last NUL is empty and has no tab, so it is dropped here.
    if (tab == std::string_view::npos) continue;
    std::vector<std::string> f = fields(rec.substr(0, tab));
    // Submodules are listed with type commit, not blob, and have no content to read here.
    if (f.size() != 4 || f[1] != "blob") continue;
    Entry e{.mode = f[0], .sha = f[2], .path = std::string(rec.substr(tab + 1))};
    try {
      e.size = std::stoull(f[3]);
    } catch (const std::exception&) {
      continue;
    }
    entries.push_back(std::move(e));
  }
  std::vector<std::string> candidates;
  // A SKILL.md at the root makes the whole repository one skill, and skills/ is then not searched.
  // Otherwise the path must have exactly three parts: skills/a/SKILL.md counts,
  // skills/a/b/SKILL.md does not.
  if (std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return e.path == kMain; })) {
    candidates.push_back("");
  } else {
    for (const Entry& e : entries) {
      std::vector<std::string> parts;
      for (auto p : std::views::split(std::string_view(e.path), '/')) parts.emplace_back(p.begin(), p.end());
      if (parts.size() == 3 && parts[0] == "skills" && parts[2] == kMain)
        candidates.push_back("skills/" + parts[1]);
    }
  }
  if (candidates.empty()) return Failf("{} has no {} at its root or in skills/<name>/.", address, kMain);
  // The fallback name for a root skill that names none in its front matter: an address ending in
  // /tools.git/ gives tools.
  std::string tail(address);
  while (tail.ends_with("/")) tail.pop_back();
  tail = lastPart(tail);
  if (tail.ends_with(".git")) tail.resize(tail.size() - 4);

  std::vector<Found> found;
  for (const std::string& folder : candidates) {
    const std::string main_path = folder.empty() ? std::string(kMain) : folder + "/" + std::string(kMain);
    auto it =
        std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.path == main_path; });
    // An oversized SKILL.md drops only its own candidate, so the others can still be chosen.
    if (it == entries.end() || it->size > kMaxGitFile) continue;
    std::string text = TRY(git(ctx, o, repo, {"cat-file", "blob", it->sha}));
    Front fm = FrontMatter(text);
    std::string name = fm.name.empty() ? (folder.empty() ? tail : lastPart(folder)) : fm.name;
    found.push_back(Found{.folder = folder, .name = name, .desc = fm.description, .main = std::move(text)});
  }
  if (!wanted.empty()) {
    // wanted may be the front matter's name or the folder's. A root skill has no folder, so it
    // matches by name only.
    std::erase_if(found, [&](const Found& f) { return f.name != wanted && lastPart(f.folder) != wanted; });
    if (found.empty()) return Failf("{} has no skill called {}.", address, wanted);
  }
  // Reached only when no name was asked for and each candidate's SKILL.md was over the limit.
  if (found.empty()) return Failf("{} has no {} small enough to read.", address, kMain);
  if (found.size() > 1) {
    std::vector<std::string> names;
    for (const Found& f : found) names.push_back(f.name);
    std::sort(names.begin(), names.end());
    return Failf("{} has {} skills: {}. Name the one to add.", address, found.size(), fmt::join(names, ", "));
  }
  const Found& one = found[0];
  Skill s{.name = one.name,
          .description = one.desc,
          .source = address,
          .files = {{std::string(kMain), one.main}}};
  size_t total = one.main.size();
  const std::string main_path =
      one.folder.empty() ? std::string(kMain) : one.folder + "/" + std::string(kMain);
  for (const Entry& e : entries) {
    if (e.path == main_path) continue;
    std::string rel;
    if (one.folder.empty()) {
      // With the skill at the root, the rest of the repository counts as its supporting files,
      // except for skills/.
      if (e.path.starts_with("skills/")) continue;
      rel = e.path;
    } else {
      // The added slash keeps skills/ab/x out of the skill in skills/a.
      if (!e.path.starts_with(one.folder + "/")) continue;
      rel = e.path.substr(one.folder.size() + 1);
    }
    // These two modes are ordinary and executable files; symbolic links have mode 120000 and are
    // left out. Unfit files are skipped without an error, and the size is tested before git is run
    // for the content.
    if ((e.mode != "100644" && e.mode != "100755") || e.size > kMaxGitFile || !ValidPath(rel)) continue;
    // SKILL.md is already in the map, so at most 199 others join it; the rest are dropped without
    // an error.
    if (s.files.size() >= kMaxFiles) break;
    std::string text = TRY(git(ctx, o, repo, {"cat-file", "blob", e.sha}));
    if (!plainText(text)) continue;
    // Unlike one unfit file, too much text in total fails the whole fetch. total starts with
    // SKILL.md's size, so that text counts too.
    if (total + text.size() > kMaxText) return Failf(fmt::runtime(kTooLarge), s.name, kMaxText / 1024);
    total += text.size();
    s.files[rel] = std::move(text);
  }
  // The name may come from the repository's own front matter and will become a folder name, so it
  // has to pass ValidName.
  TRY(Check(s));
  return s;
}

bool hasMarker(const fs::path& folder) {
  // With the error_code overload, a missing or unreadable marker gives false and does not throw.
  std::error_code ec;
  return fs::is_regular_file(folder / kMarker, ec);
}

}  // namespace

// Accepts 1 to 64 characters. With no slash allowed and a letter or digit required first, a valid
// name is a single path part and can never be "." or "..".
bool ValidName(std::string_view name) {
  static const RE2 kName("^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$");
  return RE2::FullMatch(name, kName);
}

// Accepts relative paths with forward slashes only. The marker's name is refused at the top of the
// skill, where it would collide with the file Write adds; a deeper sub/.varnel-skill.json passes.
bool ValidPath(std::string_view p) {
  if (p.empty() || p.find('\\') != std::string_view::npos || p.starts_with("/")) return false;
  if (p == kMarker) return false;
  for (auto part : std::views::split(p, '/')) {
    std::string_view s(part.begin(), part.end());
    // An empty part comes from a doubled or trailing slash, as in a//b or a/.
    if (s.empty() || s == "." || s == ".." || s == ".git") return false;
  }
  return true;
}

Status CheckURL(std::string_view address) {
  const Error bad = Errorf("{}", kBadAddress);
  // The address ends up as a git argument, where a leading dash could be read as an option.
  if (address.starts_with("-") || address.find_first_of(" \t\n") != std::string_view::npos) return Fail(bad);
  auto u = boost::urls::parse_uri(boost::core::string_view(address.data(), address.size()));
  if (!u || u->scheme() != "https" || !u->has_authority()) return Fail(bad);
  if (u->has_userinfo() || u->encoded_host().empty()) return Fail(bad);
  std::string host = u->host();
  // Host names ignore case, so LOCALHOST has to compare equal to localhost below.
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host.empty() || host == "localhost" || host.ends_with(".localhost")) return Fail(bad);
  if (blockedIP(*u)) return Fail(bad);
  return OkStatus();
}

// Reads just the simple "key: value" lines between the --- lines, not full YAML. Text without an
// opening or a closing line gives empty fields, not an error, and a repeated key keeps its last
// value.
Front FrontMatter(std::string_view raw) {
  std::string text;
  for (size_t i = 0; i < raw.size(); ++i) {
    // CRLF becomes LF, so the searches below need only one line ending; a lone CR stays.
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text += raw[i];
  }
  if (!text.starts_with("---\n")) return {};
  // The search starts at 3, the newline of the opening line, so an empty block "---\n---" is found
  // with end 3. The length end - 3 below is then 0, where end - 4 would wrap around.
  const size_t end = text.find("\n---", 3);
  if (end == std::string::npos) return {};
  std::vector<std::string> lines;
  for (auto l : std::views::split(std::string_view(text).substr(4, end - 3), '\n'))
    lines.emplace_back(l.begin(), l.end());
  std::map<std::string, std::string> values;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const size_t colon = line.find(':');
    // Indented lines belong to a nested value, so a name: inside one cannot replace the top-level
    // name.
    if (colon == std::string::npos || line.starts_with(" ") || line.starts_with("\t")) continue;
    std::string key(TrimSpace(std::string_view(line).substr(0, colon)));
    std::string value(TrimSpace(std::string_view(line).substr(colon + 1)));
    if (value == "|" || value == ">" || value == "|-" || value == ">-") {
      std::vector<std::string> parts;
      // Takes the indented and blank lines that follow a block marker and moves the outer index
      // past them. Both styles are joined with spaces: ">" followed by "  Reads" and "  files"
      // gives "Reads files".
      while (i + 1 < lines.size() && (lines[i + 1].starts_with(" ") || lines[i + 1].starts_with("\t") ||
                                      TrimSpace(lines[i + 1]).empty())) {
        ++i;
        if (!TrimSpace(lines[i]).empty()) parts.emplace_back(TrimSpace(lines[i]));
      }
      value = fmt::format("{}", fmt::join(parts, " "));
    } else if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
               value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    values[key] = value;
  }
  return Front{.name = values["name"], .description = values["description"]};
}

// The rules a skill must meet before it is written: a valid name, a SKILL.md, at most kMaxFiles
// allowed paths and at most kMaxText bytes over all files.
Status Check(const Skill& s) {
  if (!ValidName(s.name))
    return Failf("{} cannot name a skill: use letters, digits, dots, dashes and underscores (at most 64).",
                 Quote(s.name));
  if (!s.files.contains(std::string(kMain))) return Failf("The skill {} has no {}.", s.name, kMain);
  if (s.files.size() > kMaxFiles) return Failf("The skill {} has more than {} files.", s.name, kMaxFiles);
  size_t total = 0;
  for (const auto& [path, text] : s.files) {
    if (!ValidPath(path))
      return Failf("The skill {} has a file at {}, which is not allowed.", s.name, Quote(path));
    total += text.size();
  }
  if (total > kMaxText) return Failf(fmt::runtime(kTooLarge), s.name, kMaxText / 1024);
  return OkStatus();
}

// The marker is not among s.files, and List leaves it out too, so both report the same files for a
// skill.
Info InfoOf(const Skill& s) {
  Info info{.name = s.name, .description = s.description, .source = s.source};
  for (const auto& [path, text] : s.files) {  // a map is sorted
    info.files.push_back(path);
    info.bytes += static_cast<std::int64_t>(text.size());
  }
  return info;
}

Result<Skill> FromGit(const Context& ctx, const std::string& address, const std::string& name,
                      const GitOptions& o) {
  TRY(CheckURL(address));
  // One deadline covers the clone and the reads in fromClone; each way out from here calls cancel.
  auto [limited, cancel] = WithTimeout(ctx, kFetchLimit);
  Result<std::string> tmp = MakePrivateTempDir("varnel-skill-");
  if (!tmp) {
    cancel();
    return Failf("{} could not be fetched. Is it a public git repository?", address);
  }
  const std::string dir = *tmp;
  // Deletes the temporary folder on each return below. The error_code overload keeps remove_all
  // from throwing out of a destructor.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};
  const std::string repo = dir + "/repo.git";
  Status cloned = o.clone ? o.clone(limited, dir, address, repo) : [&]() -> Status {
    // All protocols are denied and then https alone allowed, which also binds redirects. "--" ends
    // the options before the address, and a bare clone of depth 1 brings the latest commit without
    // checking out files.
    TRY(git(limited, o, dir,
            {"-c", "protocol.allow=never", "-c", "protocol.https.allow=always", "clone", "--quiet", "--bare",
             "--depth", "1", "--no-tags", "--", address, repo}));
    return OkStatus();
  }();
  if (!cloned) {
    // The limit has passed only if limited is done while the caller's ctx is not. This is read
    // before cancel(), so our own cancel cannot look like a timeout.
    const bool late = limited.Done() && !ctx.Done();
    cancel();
    if (late) return Failf("{} took too long to fetch.", address);
    return Failf("{} could not be fetched. Is it a public git repository?", address);
  }
  Result<Skill> s = fromClone(limited, o, repo, address, name);
  cancel();
  return s;
}

Result<Skill> FromText(const std::string& text, const std::string& name) {
  if (text.size() > kMaxText) return Failf("The text is too large: at most {} KB.", kMaxText / 1024);
  if (!plainText(text)) return Failf("The text is not plain text.");
  Front fm = FrontMatter(text);
  // The front matter's name wins; the argument only fills in when there is none.
  std::string chosen(TrimSpace(fm.name.empty() ? name : fm.name));
  if (chosen.empty())
    return Failf("Give the skill a name: a name: line in its front matter (between --- lines at the top).");
  Skill s{.name = chosen, .description = fm.description, .files = {{std::string(kMain), text}}};
  TRY(Check(s));
  return s;
}

Status Write(const std::string& dir, const Skill& s) {
  TRY(Check(s));
  TRY(MakeDirs(dir, 0755));
  const fs::path folder = fs::path(dir) / s.name;
  std::error_code ec;
  // symlink_status looks at the link itself, so even a link to nowhere counts as being there.
  if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found && !ec) {
    // hasMarker follows links, so a link to a marked folder would pass it; the second test refuses
    // the link.
    if (!hasMarker(folder) || fs::is_symlink(folder))
      return Failf(
          "A skill called {} is already there and was not added by Varnel. Remove it first, or pick another name.",
          s.name);
    // The old folder goes as a whole, so files that the new version no longer has do not linger.
    fs::remove_all(folder, ec);
    if (ec) return Failf("The skill {} could not be replaced: {}", s.name, ec.message());
  }
  for (const auto& [path, text] : s.files) {
    const fs::path place = (folder / path).lexically_normal();
    const std::string rel = place.lexically_relative(folder).generic_string();
    // A second guard after Check, on the final path: one that climbs out of the folder becomes
    // relative with a leading "..".
    if (rel.empty() || rel == "." || rel.starts_with(".."))
      return Failf("The skill {} has a file outside its folder.", s.name);
    TRY(MakeDirs(place.parent_path().string(), 0755));
    TRY(WriteFileAtomic(place.string(), text, WriteOptions{.mode = 0644}));
  }
  // Without the marker, a later Write would refuse to replace this folder and Sync would leave it
  // alone.
  TRY(WriteFileAtomic((folder / kMarker).string(), EncodeJson(Marker{.source = s.source}),
                      WriteOptions{.mode = 0644}));
  return OkStatus();
}

bool IsNotExist(const Error& err) { return Is(err, kErrNotExist); }

Status Remove(const std::string& dir, const std::string& name) {
  // Keeps the deletion inside dir: a name such as ".." or "a/b" is refused before a path is built
  // from it.
  if (!ValidName(name)) return Failf("{} is not a skill's name.", Quote(name));
  const fs::path folder = fs::path(dir) / name;
  std::error_code ec;
  if (fs::symlink_status(folder, ec).type() == fs::file_type::not_found) return Fail(kErrNotExist);
  // The marker is not consulted, so a skill the person made is removed as well. If the entry is a
  // symbolic link, only the link goes, not its target.
  fs::remove_all(folder, ec);
  if (ec) return Failf("The skill {} could not be removed: {}", name, ec.message());
  return OkStatus();
}

Result<std::vector<Info>> List(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) {
    // A folder that was never made is an empty list, not a failure.
    if (ec == std::errc::no_such_file_or_directory) return std::vector<Info>{};
    return Failf("{}: {}", dir, ec.message());
  }
  // Directory order is unspecified; sorting makes the answer stable.
  std::sort(names.begin(), names.end());
  std::vector<Info> out;
  for (const std::string& name : names) {
    if (!ValidName(name)) continue;
    const fs::path folder = fs::path(dir) / name;
    Result<std::string> main = ReadFile((folder / kMain).string());
    // A folder without a readable SKILL.md is not a skill and is passed over.
    if (!main) continue;
    Front fm = FrontMatter(*main);
    // The folder's name is reported, not the front matter's, because Remove finds a skill by its
    // folder.
    Info info{.name = name, .description = fm.description};
    if (Result<std::string> m = ReadFile((folder / kMarker).string())) {
      if (Result<Marker> marker = DecodeJson<Marker>(*m)) info.source = marker->source;
    }
    std::error_code rec;
    // A skill folder may itself be a link; the walk uses its resolved path, and the relative paths
    // are taken from that same base.
    const fs::path real = fs::canonical(folder, rec);
    if (!rec) {
      for (fs::recursive_directory_iterator it(real, rec), end; !rec && it != end; it.increment(rec)) {
        if (it->is_directory() && it->path().filename() == ".git") {
          it.disable_recursion_pending();
          continue;
        }
        if (!it->is_regular_file()) continue;
        const std::string rel = it->path().lexically_relative(real).generic_string();
        if (rel == kMarker) continue;
        // Stops the walk, so beyond kMaxFiles both files and bytes cover only what was reached.
        if (info.files.size() >= kMaxFiles) break;
        info.files.push_back(rel);
        info.bytes += static_cast<std::int64_t>(it->file_size());
      }
    }
    std::sort(info.files.begin(), info.files.end());
    out.push_back(std::move(info));
  }
  return out;
}

Status Sync(const std::string& dir, const std::vector<Skill>& skills) {
  std::vector<std::string> failures;
  std::set<std::string> listed;
  for (const Skill& s : skills) {
    // Listed even if Write fails, so that the pass below does not delete a wanted skill as a stale
    // one.
    listed.insert(s.name);
    if (Status st = Write(dir, s); !st) failures.push_back(st.error().message());
  }
  std::error_code ec;
  std::vector<fs::path> marked;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (listed.contains(name) || !ValidName(name) || fs::is_symlink(it->path()) || !hasMarker(it->path()))
      continue;
    // Collected first and deleted afterwards, because removing entries while a directory is being
    // iterated may or may not show in the iteration.
    marked.push_back(it->path());
  }
  for (const fs::path& p : marked) {
    std::error_code rm;
    fs::remove_all(p, rm);
    // One failed removal does not stop the others; each failure becomes a line of the final error.
    if (rm)
      failures.push_back(
          fmt::format("The skill {} could not be removed: {}", p.filename().string(), rm.message()));
  }
  if (failures.empty()) return OkStatus();
  return Failf("{}", fmt::join(failures, "\n"));
}

}  // namespace varnel::skill
