#pragma once
// SHA-256 digests of archive members, as the manifest's "checksums" records them: lower-case
// hexadecimal, computed while a member is written or read back from a file.
//
//   SHA256Writer digest(&file);        // passes every byte on to file
//   TRY(TarGz(home, &digest, exclude));
//   std::string hex = digest.Hex();

#include <string>

#include "internal/base/error.h"
#include "internal/base/sha256_writer.h"

namespace panel::backup {

// A writer that hashes what passes through it (base::SHA256Writer).
using base::SHA256Writer;

// The lower-case hexadecimal SHA-256 of the file's bytes, or the open or read error.
base::Result<std::string> hashFile(const std::string& path);

}  // namespace panel::backup
