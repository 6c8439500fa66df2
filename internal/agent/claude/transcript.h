// Claude Code's transcripts: each conversation is a file in the project
// folder of its working folder, inside a configuration folder, and Claude
// Code resumes a session only from there. These find, copy and read them so
// a conversation can follow another login or another working folder, and
// be rewound to just before one of the person's prompts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/contract.h"
#include "internal/base/error.h"

namespace varnel::agent::claude {

// The name of the project folder Claude Code keeps for a working folder.
std::string ProjectFolder(std::string_view work_dir);

Status moveTranscript(const std::string& from_config, const std::string& to_config,
                      const std::string& session_id);
Status relocateTranscript(const std::string& config, const std::string& work_dir,
                          const std::string& session_id);
Result<CutPoint> cutBefore(const std::string& config, const std::string& session_id, const std::string& uuid);

// Places a copy of `source` (a transcript file) as the session's transcript
// in the project folder `dest`, keeping a transcript already there beside
// it.
Status CopyTranscript(const std::string& source, const std::string& dest, const std::string& session_id);

// The file modified last (to the nanosecond); the earlier one on a tie, and
// the first when none can be read.
std::string newest(const std::vector<std::string>& files);

}  // namespace varnel::agent::claude
