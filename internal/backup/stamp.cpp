/*
 * Turns a time's civil fields into a zero-padded fixed-width stamp, so stamps taken in UTC by
 * restoreStamp sort as text in time order.
 */
#include "internal/backup/stamp.h"

#include <fmt/format.h>

#include "internal/base/file.h"

namespace panel::backup {

std::string stampOf(const base::Time& t) {
  base::Time::Civil c = t.ToCivil();
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

std::string restoreStamp() { return stampOf(base::Time::Now().UTC()); }

bool dirExists(const std::string& path) { return base::IsDir(path); }

}  // namespace panel::backup
