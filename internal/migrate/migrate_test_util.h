#pragma once
// Test support for the migrate package: the shared temporary directory and file helpers of the
// host sandbox, and a stat that does not follow links.

#include <sys/stat.h>

#include <string>

#include "internal/system/host_sandbox_test.h"

namespace panel::migrate::testing {

using system::testing::InPrivateNamespaces;
using system::testing::MountTmpfs;
using system::testing::ReadText;
using system::testing::TempDir;
using system::testing::WriteFile;

inline struct stat Lstat(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

}  // namespace panel::migrate::testing
