#pragma once
// Benchmark support of the restore package: the account archive both restore benchmarks read,
// 500 items of five kinds whose manifest leads a home member of zeros, and the sizes the
// benchmarks take from the environment.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/backup/fdstream.h"
#include "internal/backup/manifest.h"
#include "internal/backup/tar.h"
#include "internal/restore/restore.h"

namespace panel::restore::testing {

// The number in the environment variable name, else fallback.
inline int64_t EnvOr(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : fallback;
}

// Writes alice's archive of 500 items to archive, staged in stage (removed after). The home
// member is sizeEnv MiB when that variable is set, else 2 GiB.
inline void WriteBenchArchive(const std::string& stage, const std::string& archive,
                              const char* sizeEnv) {
  std::filesystem::create_directories(stage);
  backup::Manifest m;
  m.Kind = "account";
  m.Account = "alice";
  m.Plan = "Default";
  const char* kinds[] = {"site", "mailbox", "forward", "database", "zone"};
  for (int i = 0; i < 500; ++i) {
    backup::Item it{.Kind = kinds[i % 5], .Size = 1 << 20};
    std::string d = "site" + std::to_string(i * 3) + ".example";
    it.Name = it.Kind == "mailbox" || it.Kind == "forward" ? "box@" + d
              : it.Kind == "database"                      ? "alice_db" + std::to_string(i)
                                                           : d;
    it.Domain = d;
    m.Items.push_back(it);
  }
  if (!m.Write(stage)) std::abort();
  const char* mib = std::getenv(sizeEnv);
  int64_t size = (mib ? std::atoll(mib) : 2048) << 20;
  std::string home = stage + "/" + kHomeMember;
  std::ofstream{home};
  std::filesystem::resize_file(home, size);
  int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  backup::FdWriter w(fd);
  if (!backup::TarGzWith(stage, &w, {.First = {backup::kManifestName}})) std::abort();
  ::close(fd);
  std::filesystem::remove_all(stage);
}

}  // namespace panel::restore::testing
