#pragma once
// A folder of 10,000 entries (mixed case, numbered names, a few hundred folders), as a big
// upload or cache folder is: what the file manager's benchmarks list. Made under /tmp, open to
// every user (an account lists it with its own rights), and removed with the object.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace panel::files::testing {

class BigFolder {
 public:
  static constexpr int kEntries = 10000;

  BigFolder() {
    char tmpl[] = "/tmp/files-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::chmod(dir.c_str(), 0755);
    static constexpr const char* kStems[] = {"Image", "image", "report", "Backup", "cache_", "z"};
    for (int i = 0; i < kEntries; ++i) {
      std::string name = std::string(kStems[i % 6]) + std::to_string(i * 7919 % 10007);
      std::string path = dir + "/" + name;
      if (i % 40 == 0) {
        ::mkdir(path.c_str(), 0755);
      } else {
        int fd = ::open((path + ".txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
      }
    }
  }
  ~BigFolder() { std::filesystem::remove_all(dir); }
  BigFolder(const BigFolder&) = delete;
  BigFolder& operator=(const BigFolder&) = delete;

  std::string dir;
};

}  // namespace panel::files::testing
