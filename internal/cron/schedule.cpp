/*
 * Checks a cron job's schedule and command text and returns the form to be stored, or the first
 * error found. validateCronSchedule trims its input, accepts a known macro as it is, and otherwise
 * splits the text on blanks and pairs the fields by position with kFields. Every field is then cut
 * at its commas, and its terms are checked against the bounds of that entry. The functions share
 * no mutable state, so calls do not affect one another.
 */
#include "internal/cron/schedule.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "internal/base/go_format.h"
#include "internal/base/strings.h"

namespace panel::cron {
namespace {

constexpr std::array<std::string_view, 8> kCronMacros = {
    "@hourly", "@daily", "@weekly", "@monthly", "@yearly", "@annually", "@midnight", "@reboot"};

struct FieldSpec {
  const char* name;
  int lo, hi;
};
// The order must match that of a written schedule, because validateCronSchedule pairs the two by
// index. Day-of-week takes both 0 and 7, which cron reads as Sunday.
constexpr std::array<FieldSpec, 5> kFields = {{{"minute", 0, 59},
                                               {"hour", 0, 23},
                                               {"day-of-month", 1, 31},
                                               {"month", 1, 12},
                                               {"day-of-week", 0, 7}}};

// The returned views point into s, so the text behind it must outlive them.
std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = s.find_first_not_of(" \t\n\r\v\f", pos);
    if (start == std::string_view::npos) break;
    size_t end = s.find_first_of(" \t\n\r\v\f", start);
    if (end == std::string_view::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    pos = end;
  }
  return out;
}

// The value of a run of digits, saturated well above any field's bound so that a long run of
// digits cannot overflow.
int numValue(std::string_view digits) {
  // The digits must have passed isNum. As v never exceeds 1000000, the largest intermediate value
  // is 10000009, which fits an int.
  int v = 0;
  for (char c : digits) v = std::min(v * 10 + (c - '0'), 1000000);
  return v;
}

}  // namespace

bool isNum(std::string_view text) {
  // all_of is true for an empty run; without the emptiness test the minute range "-5" would pass
  // as 0-5.
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

base::Result<void> validateCronTerm(std::string_view term, int lo, int hi) {
  // The step comes off first, so "1-30/5" is checked as step 5 and then as range 1-30. A second
  // slash stays in the step and fails isNum.
  if (size_t slash = term.find('/'); slash != std::string_view::npos) {
    std::string_view step = term.substr(slash + 1);
    if (!isNum(step) || numValue(step) <= 0) return base::Err("bad step");
    term = term.substr(0, slash);
  }
  if (term == "*") return {};
  if (size_t dash = term.find('-'); dash != std::string_view::npos) {
    std::string_view a = term.substr(0, dash), b = term.substr(dash + 1);
    if (!isNum(a) || !isNum(b) || numValue(a) < lo || numValue(b) > hi || numValue(a) > numValue(b))
      return base::Err("bad range");
    return {};
  }
  if (!isNum(term) || numValue(term) < lo || numValue(term) > hi)
    return base::Err("must be {}-{}", lo, hi);
  return {};
}

base::Result<void> validateCronField(std::string_view field, int lo, int hi) {
  size_t pos = 0;
  while (true) {
    size_t comma = field.find(',', pos);
    // After a trailing comma pos equals the field's length, so substr yields an empty term, which
    // is refused.
    TRY(validateCronTerm(field.substr(pos, comma == std::string_view::npos ? comma : comma - pos),
                         lo, hi));
    if (comma == std::string_view::npos) return {};
    pos = comma + 1;
  }
}

base::Result<std::string> validateCronSchedule(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty()) return base::Err("schedule is required");
  if (s.front() == '@') {
    if (std::find(kCronMacros.begin(), kCronMacros.end(), s) == kCronMacros.end())
      return base::Err("unknown schedule macro {}", base::Quote(s));
    return std::string(s);
  }
  std::vector<std::string_view> fields = splitFields(s);
  // The count must be settled before the loop, which uses the same index for fields and kFields.
  if (fields.size() != kFields.size())
    return base::Err("a cron schedule has 5 fields (minute hour day month weekday) or an @macro");
  std::string normal;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (auto ok = validateCronField(fields[i], kFields[i].lo, kFields[i].hi); !ok)
      return base::Err("{} field {}: {}", kFields[i].name, base::Quote(fields[i]),
                       ok.error().message());
    if (i) normal += ' ';
    normal += fields[i];
  }
  return normal;
}

base::Result<std::string> validateCronCommand(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  if (base::TrimSpace(text).empty()) return base::Err("command is required");
  if (text.find('\0') != std::string_view::npos) return base::Err("command contains a null byte");
  // The size is taken after the trailing line breaks are gone, so they do not count towards the
  // limit.
  if (text.size() > kMaxCommand)
    return base::Err("command is too long (max {} characters)", kMaxCommand);
  return std::string(text);
}

}  // namespace panel::cron
