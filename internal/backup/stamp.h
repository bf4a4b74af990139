#pragma once
// Time stamps of archive and set-aside names, and the directory test the restore side shares.
//
//   std::string aside = home + ".restore-old-" + backup::restoreStamp();

#include <string>

#include "internal/base/time.h"

namespace panel::backup {

// The instant as eight digits of date, "-" and six digits of time ("20261217-150203"), in the
// offset the Time carries.
std::string stampOf(const base::Time& t);

// The current time in UTC as stampOf gives it: 15 characters.
std::string restoreStamp();

// Whether path exists and is a directory, symbolic links followed.
bool dirExists(const std::string& path);

}  // namespace panel::backup
