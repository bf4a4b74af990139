#pragma once
// Whole-file reads and writes, directory creation and permission changes, with Go-style error
// messages ("open /x: no such file or directory") that keep the platform errno, so callers can
// test IsNotExist. WriteFileAtomic is how the panel replaces files it owns: a reader, or a
// crash at any moment, sees either the old file or the new one, whole.
//
//   TRY(base::WriteFileAtomic(dir + "/config.toml", text, 0600));

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace panel::base {

// Replaces path with data: writes a temporary file in the same directory, syncs it, renames it
// over path and syncs the directory. The file gets exactly `mode` (no umask). On failure the
// temporary file is removed and path is untouched.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The whole content of the file.
Result<std::string> ReadFile(const std::string& path);

// Creates the directory and any missing parents with mode (less the umask), as Go's
// os.MkdirAll; an existing directory is success, an existing non-directory is "not a directory".
Result<void> MkdirAll(const std::string& path, mode_t mode);

Result<void> Chmod(const std::string& path, mode_t mode);

// Whether path names something (following symbolic links).
bool Exists(const std::string& path);
// Whether path names a directory (following symbolic links).
bool IsDir(const std::string& path);

// p cleaned lexically as Go's filepath.Clean does: no duplicate separators, no "." parts, ".."
// parts resolved, no trailing separator, "." for an empty result. Touches no file.
std::string CleanPath(std::string_view p);

}  // namespace panel::base
