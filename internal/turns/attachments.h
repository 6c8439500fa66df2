// Attachments of a message: fetched from the hub into the session's folder
// before the agent sees the message, each mention linked to its file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/host/folder_names.h"
#include "internal/host/turn_records.h"

namespace varnel::runner {

struct AttachOptions {
  std::string hub_url;
  std::string token;  // the machine token; never logged
  std::string git = "git";
  Logger* log = nullptr;
};

// The message text to give the agent: mentions linked, the list of fetched
// files appended.
std::string attach(const Context& ctx, const AttachOptions& o, const std::string& dir,
                   const std::vector<Attachment>& attachments, std::string text);

// Fetches one attachment into its place under `dir`; gives its path. A
// place whose folders pass through a link is refused, and the file is
// written without following links.
Result<std::string> fetchAttachment(const Context& ctx, const AttachOptions& o, const std::string& dir,
                                    const Attachment& a);

// Makes git ignore "/.varnel/" in the checkout at `dir`; silent on failure.
void excludeAttachments(const Context& ctx, const AttachOptions& o, const std::string& dir);

// A size for people: "1023 bytes", "1 KB", "1.5 MB".
std::string sizeText(std::int64_t bytes);

}  // namespace varnel::runner
