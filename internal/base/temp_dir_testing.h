#pragma once
// Test support shared by every package: a temporary directory that a test owns for its lifetime.
// Tests that need a throw-away state root, configuration tree or scratch files make one
// TempDir and build their paths from it; the directory and everything below it goes when the
// fixture does.
//
//   base::TempDir dir("config-test");
//   dir.write("etc/config.toml", "[panel]\n");
//   Load(dir / "etc/config.toml");

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace panel::base {

// A fresh directory below the system's temporary directory (honouring TMPDIR), made with mode
// 0700 and removed with its content on destruction.
class TempDir {
 public:
  // prefix names the directory ("<prefix>-XXXXXX") so that a leftover one tells whose it is.
  explicit TempDir(std::string_view prefix) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
    }
    dir = std::move(tmpl);
  }
  ~TempDir() {
    // A test that failed half-way may leave files it made read-only; removal is best effort.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return dir; }

  // The path of name (which may hold slashes) below the directory.
  std::string operator/(std::string_view name) const { return dir + "/" + std::string(name); }

  // Writes text to name below the directory, making the directories on the way; returns the
  // file's path.
  std::string write(std::string_view name, std::string_view text) const {
    std::string file = *this / name;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    return file;
  }

 private:
  std::string dir;
};

}  // namespace panel::base
