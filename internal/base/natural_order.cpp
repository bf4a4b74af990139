/*
 * Orders names so that digit runs count as numbers, in two ways that must agree: one walks two
 * names side by side, the other turns a single name into bytes to be compared later.
 */
#include "internal/base/natural_order.h"

namespace panel::base {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool NaturalLess(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && digit(a[ie])) ++ie;
      while (je < b.size() && digit(b[je])) ++je;
      std::string_view da = a.substr(i, ie - i), db = b.substr(j, je - j);
      while (da.size() > 1 && da[0] == '0') da.remove_prefix(1);
      while (db.size() > 1 && db[0] == '0') db.remove_prefix(1);
      // Without leading zeros the longer run is the larger number, so nothing is converted to an
      // integer that could overflow.
      if (da.size() != db.size()) return da.size() < db.size();
      // Runs of digits are short: compared in line, not by a call per run.
      for (size_t k = 0; k < da.size(); ++k)
        if (da[k] != db[k]) return da[k] < db[k];
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  // Compares what is left, not the positions: skipped zeros let i and j differ, as 5 and 4 after
  // "box00" and "box0", which are equal.
  return a.size() - i < b.size() - j;
}

void AppendNaturalKey(std::string& keys, std::string_view name) {
  for (size_t i = 0; i < name.size();) {
    if (!digit(name[i])) {
      keys += name[i++];
      continue;
    }
    size_t end = i;
    while (end < name.size() && digit(name[end])) ++end;
    while (i + 1 < end && name[i] == '0') ++i;
    // The '0' keeps a run's place among other bytes, above '/' and below ':'; "box10" becomes
    // "box", '0', a byte of value 2, "10".
    keys += '0';
    keys += static_cast<char>(end - i);
    keys.append(name.substr(i, end - i));
    i = end;
  }
}

}  // namespace panel::base
