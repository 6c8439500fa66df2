// One file of a session's folder sent to the hub as it is, whole or one
// byte range of it, under a ticket: the facts are answered at once, the
// bytes go up once the answer is out, in a task that outlives the request.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/git/files.h"
#include "internal/handoff/handoff.h"
#include "internal/link/policy.h"
#include "internal/tools/images.h"

namespace varnel::handoff {

namespace {

constexpr std::string_view kNotSent = "The file could not be sent.";
constexpr std::string_view kUnreadable = "That file could not be read.";
constexpr std::string_view kOnlyFiles = "Only a file can be sent.";
constexpr std::string_view kOverLimit = "That picture is over {} MB.";
constexpr std::string_view kUploadFailed = "runner: a file could not be sent to the hub";
constexpr Duration kUploadLimit = minutes(30);

}  // namespace

runner::Response Handoff::fileRawRequest(const Context& ctx, const runner::Ask& a) {
  Result<std::optional<FileRaw>> raw = link::DecodeSub<FileRaw>(a.req.raw);
  if (!raw || !*raw || !tools::ValidTicket((*raw)->ticket)) return link::Refuse(std::string(kNotSent));
  std::expected<git::Inside, git::Refusal> inside = git::resolveInside(a.folder, a.req.path);
  if (!inside) return link::Refuse(inside.error().error, inside.error().not_found);
  // Non-blocking, so a named pipe cannot hold the request; never through a
  // link, and only the file the path still names.
  UniqueFd fd(::open(inside->real.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return link::Refuse(std::string(kUnreadable), true);
  struct stat opened {
  }, named{};
  if (::fstat(fd.get(), &opened) == 0 && ::stat(inside->real.c_str(), &named) == 0 &&
      (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)) {
    return link::Refuse(std::string(kUnreadable), true);
  }
  return sendRawOpen(ctx, a, inside->rel, std::move(fd), 0, a.req.raw);
}

runner::Response Handoff::sendRawOpen(const Context& ctx, const runner::Ask& a, const std::string& name,
                                      UniqueFd file, size_t limit, const RawJson& raw_json) {
  (void)ctx;
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return link::Refuse(std::string(kOnlyFiles));
  if (limit > 0 && static_cast<size_t>(st.st_size) > limit) {
    return link::Refuse(fmt::format(fmt::runtime(kOverLimit), limit / 1048576));
  }
  Result<std::optional<FileRaw>> raw = link::DecodeSub<FileRaw>(raw_json);
  if (!raw || !*raw || !tools::ValidTicket((*raw)->ticket)) return link::Refuse(std::string(kNotSent));
  const link::ByteSpan span = link::ByteRange((*raw)->range, st.st_size);
  FileRawInfo info{.path = name,
                   .size = st.st_size,
                   .start = span.start,
                   .length = span.length,
                   .partial = span.partial,
                   .unsatisfiable = !span.satisfiable,
                   .mod_time = st.st_mtim.tv_sec};
  if (span.satisfiable && span.length > 0) {
    // Reads of the upload block as usual.
    if (const int fl = ::fcntl(file.get(), F_GETFL); fl >= 0)
      (void)::fcntl(file.get(), F_SETFL, fl & ~O_NONBLOCK);
    auto fd = std::make_shared<UniqueFd>(std::move(file));
    runner::ThenAfterAnswer(a, [this, fd, span, ticket = (*raw)->ticket] {
      Status started = host_.spawn([this, fd, span, ticket] {
        Context run =
            p_.liveContext ? p_.liveContext().value_or(Context::Background()) : Context::Background();
        ScopedContext bounded(WithTimeout(run, kUploadLimit, host_.clock()));
        Status sent = p_.putRaw ? p_.putRaw(bounded, ticket, fd->get(), span.start, span.length)
                                : Status(Failf("this runner cannot send files to the hub"));
        if (!sent) host_.log().Warn(kUploadFailed, {{"err", sent.error()}});
      });
      if (!started) host_.log().Warn(kUploadFailed, {{"err", started.error()}});
    });
  }
  return runner::Answer(info);
}

}  // namespace varnel::handoff
