// Small files the account and probe tests make: stand-in programs as shell
// scripts, and marker files.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "testing/support.h"

namespace varnel::runner {

// A shell script with that body, made runnable; its path.
inline std::string script(const std::string& path, const std::string& body) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  testing::WriteFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// An empty file, with the folders above it.
inline void touch(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  testing::WriteFile(path, "");
}

}  // namespace varnel::runner
