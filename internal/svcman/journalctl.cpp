// journalctl: the output the stand-in captured for its units.

#include <fcntl.h>
#include <fnmatch.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "internal/svcman/commands.h"

namespace panel::svcman {

namespace {

// The parsed command line. Filter keeps a pointer to it, so it has to outlive the filter.
struct JournalOptions {
  std::vector<std::string> units;
  std::vector<std::string> identifiers;
  std::optional<int64_t> lines;  // nothing: all
  // Tells "-n all" from no -n at all: both leave lines unset, but only the second lets -f and -e
  // put in their defaults.
  bool linesGiven = false;
  std::string output = "short";
  bool follow = false, pagerEnd = false, kernel = false, reverse = false, hostname = true;
  bool utc = false;
  std::optional<std::string> grep;
  std::optional<bool> caseSensitive;
  std::optional<int64_t> sinceUsec, untilUsec;
};

int64_t wallClockUsec() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// mktime brings an out-of-range day back into the calendar, so offset -1 on the first of a month
// gives the last day of the month before.
int64_t midnightUsec(int dayOffset) {
  time_t t = time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_mday += dayOffset;
  // Lets mktime work out whether daylight saving applies on that day, which may differ from today.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm)) * 1000000;
}

// Timestamps as journalctl takes them: "now", "today", "yesterday", "tomorrow",
// "-6min", "+1h", "1 hour ago", "2024-05-01 12:00[:00]", "2024-05-01".
base::Result<int64_t> parseTimestamp(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  if (text == "now") return wallClockUsec();
  if (text == "today") return midnightUsec(0);
  if (text == "yesterday") return midnightUsec(-1);
  if (text == "tomorrow") return midnightUsec(1);
  // "1 hour ago" loses its last four characters and "1 hour" is read as a span. A span that does
  // not parse falls through to the forms below.
  if (text.size() > 4 && text.substr(text.size() - 4) == " ago") {
    auto span = ParseTimespan(text.substr(0, text.size() - 4));
    if (span) return wallClockUsec() - span->count();
  }
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    auto span = ParseTimespan(text.substr(1));
    // The sign was cut off before parsing, so it is applied here: "-6min" is six minutes before
    // now, "+1h" an hour after.
    if (span) return wallClockUsec() + (text[0] == '-' ? -span->count() : span->count());
  }
  for (const char* format : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%d"}) {
    // Starts from zero, so a format without seconds or without a time of day means second 0 or
    // midnight. The result is read as local time, whatever --utc says.
    struct tm tm = {};
    const char* end = strptime(text.c_str(), format, &tm);
    // The whole text has to be used up, so "12:00:30" at the end of a timestamp is not cut short
    // by the format without seconds.
    if (end && *end == '\0') {
      tm.tm_isdst = -1;
      return static_cast<int64_t>(mktime(&tm)) * 1000000;
    }
  }
  return base::Err("Failed to parse timestamp: {}", text);
}

// Long options with a value are mapped to their short letter, so both spellings go through apply
// and set the same field. The first error ends the parse.
base::Result<JournalOptions> parseJournalOptions(const std::vector<std::string>& args) {
  JournalOptions o;
  // Short options that take a value, and what each one sets.
  auto apply = [&](char opt, const std::string& v) -> base::Result<void> {
    switch (opt) {
      case 'u':
        o.units.push_back(v);
        break;
      case 't':
        o.identifiers.push_back(v);
        break;
      case 'n':
        o.linesGiven = true;
        if (v == "all") {
          o.lines.reset();
        } else {
          char* end = nullptr;
          long long n = std::strtoll(v.c_str(), &end, 10);
          // The empty value is checked on its own, because strtoll leaves end at the terminator
          // there as well. 0 is valid and shows no past entries.
          if (v.empty() || *end != '\0' || n < 0) return base::Err("Failed to parse lines '{}'", v);
          o.lines = n;
        }
        break;
      case 'o':
        o.output = v;
        break;
      case 'g':
        o.grep = v;
        break;
      case 'S':
        o.sinceUsec = TRY(parseTimestamp(v));
        break;
      case 'U':
        o.untilUsec = TRY(parseTimestamp(v));
        break;
      case 'p':
        break;  // priorities: captured output carries none
      default:
        break;
    }
    return {};
  };
  static const std::map<std::string, char> kLongWithValue = {
      {"--unit", 'u'}, {"--identifier", 't'}, {"--lines", 'n'}, {"--output", 'o'},
      {"--grep", 'g'}, {"--since", 'S'},      {"--until", 'U'}, {"--priority", 'p'}};
  // Holds the same letters as the values of kLongWithValue; a letter missing here would go to flag
  // and be refused as invalid.
  static const std::set<char> kShortWithValue = {'u', 't', 'n', 'o', 'g', 'S', 'U', 'p'};
  auto flag = [&](char c) -> base::Result<void> {
    switch (c) {
      case 'f':
        o.follow = true;
        break;
      case 'e':
        o.pagerEnd = true;
        break;
      case 'k':
        o.kernel = true;
        break;
      case 'r':
        o.reverse = true;
        break;
      // Accepted without effect, so that command lines using them still work.
      case 'x':
      case 'q':
      case 'a':
      case 'b':
      case 'l':
        break;
      default:
        return base::Err("journalctl: invalid option -- '{}'", c);
    }
    return {};
  };
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) == 0) {
      size_t eq = a.find('=');
      std::string name = a.substr(0, eq);
      if (auto it = kLongWithValue.find(name); it != kLongWithValue.end()) {
        std::string v;
        if (eq != std::string::npos) {
          v = a.substr(eq + 1);
        } else if (i + 1 < args.size()) {
          // Moves i past the value, so the loop does not read it as an argument of its own.
          v = args[++i];
        } else {
          return base::Err("journalctl: option '{}' requires an argument", a);
        }
        TRY(apply(it->second, v));
      } else if (name == "--follow") {
        o.follow = true;
      } else if (name == "--pager-end") {
        o.pagerEnd = true;
      } else if (name == "--dmesg") {
        o.kernel = true;
      } else if (name == "--reverse") {
        o.reverse = true;
      } else if (name == "--no-hostname") {
        o.hostname = false;
      } else if (name == "--utc") {
        o.utc = true;
      } else if (name == "--case-sensitive") {
        // Given without a value it turns case sensitivity on; of the values, only "no" turns it
        // off.
        o.caseSensitive = eq == std::string::npos || a.substr(eq + 1) != "no";
      } else if (name == "--no-pager" || name == "--quiet" || name == "--catalog" ||
                 name == "--all" || name == "--system" || name == "--no-tail" || name == "--boot" ||
                 name == "--full" || name == "--merge") {
      } else {
        return base::Err("journalctl: unrecognized option '{}'", a);
      }
    } else if (a.size() > 1 && a[0] == '-') {
      // Letters can be bundled, and the first one that takes a value claims the rest: "-fn20"
      // follows and sets 20 lines. With nothing left, as in "-fu", the next argument is the value.
      for (size_t j = 1; j < a.size(); j++) {
        char c = a[j];
        if (kShortWithValue.count(c)) {
          std::string v = a.substr(j + 1);
          if (v.empty()) {
            if (i + 1 >= args.size())
              return base::Err("journalctl: option requires an argument -- '{}'", c);
            v = args[++i];
          }
          TRY(apply(c, v));
          break;
        }
        TRY(flag(c));
      }
    } else {
      return base::Err("journalctl: matches are not supported: {}", a);
    }
  }
  static const std::set<std::string> kFormats = {
      "cat", "short", "short-iso", "short-precise", "short-iso-precise", "short-full"};
  if (!kFormats.count(o.output)) return base::Err("Unknown output format '{}'.", o.output);
  // Decided after all arguments are read, so the order of -f, -e and -n does not matter. With both
  // -f and -e the limit is 1000.
  if (!o.linesGiven) {
    if (o.follow) o.lines = 10;
    if (o.pagerEnd) o.lines = 1000;
  }
  return o;
}

std::string hostName() {
  char host[256] = {};
  // The last byte is held back so that the name stays terminated even when it is cut.
  gethostname(host, sizeof(host) - 1);
  return host;
}

// Set by JournalctlMain before it prints and read by FormatJournalEntry, whose parameters do not
// carry them. Another caller gets local time with the host name.
bool utcOutput = false;
bool withHostname = true;

// Decides whether an entry is shown; an entry has to pass every condition given. The compiled
// pattern is shared because an RE2 cannot be copied while a Filter is.
class Filter {
 public:
  static base::Result<Filter> Make(const JournalOptions& o) {
    Filter f;
    f.o = &o;
    if (o.grep) {
      // A pattern without capitals ignores case: "error" finds "Error", but "Error" finds only
      // that spelling. --case-sensitive overrides this either way.
      bool lower = std::none_of(o.grep->begin(), o.grep->end(),
                                [](char c) { return std::isupper(static_cast<unsigned char>(c)); });
      RE2::Options opts;
      // Only whether a message matches counts, so parentheses need not capture.
      opts.set_never_capture(true);
      opts.set_case_sensitive(o.caseSensitive.value_or(!lower));
      opts.set_log_errors(false);
      f.re = std::make_shared<const RE2>(*o.grep, opts);
      if (!f.re->ok()) {
        return base::Err("Failed to compile pattern \"{}\": {}", *o.grep, f.re->error());
      }
    }
    return f;
  }
  bool operator()(const JournalEntry& e) const {
    // Both bounds are inclusive: an entry exactly at --since or --until is shown.
    if (o->sinceUsec && e.usec < *o->sinceUsec) return false;
    if (o->untilUsec && e.usec > *o->untilUsec) return false;
    if (!o->identifiers.empty() && std::find(o->identifiers.begin(), o->identifiers.end(),
                                             e.identifier) == o->identifiers.end()) {
      return false;
    }
    // The pattern may match anywhere in the message.
    return !re || RE2::PartialMatch(e.message, *re);
  }

 private:
  const JournalOptions* o = nullptr;
  std::shared_ptr<const RE2> re;
};

// The journal names of the units asked for: aliases resolve to their unit, patterns match the
// units that have captured output.
std::vector<std::string> resolveUnits(const Runtime& rt, const std::vector<std::string>& asked) {
  std::vector<std::string> out;
  for (const auto& a : asked) {
    if (a.find_first_of("*?[") != std::string::npos) {
      for (const auto& file : rt.JournalFiles({})) {
        std::string unit = file.substr(file.rfind('/') + 1);
        // Takes the four-character ending off the file name, which leaves the unit's name for the
        // pattern.
        unit = unit.substr(0, unit.size() - 4);
        if (fnmatch(a.c_str(), unit.c_str(), 0) == 0) out.push_back(unit);
      }
      continue;
    }
    auto name = ParseUnitName(a);
    // A name that does not parse is left out; if nothing else remains, JournalctlMain prints
    // nothing.
    if (!name) continue;
    auto u = LoadUnit(rt.paths(), *name);
    // When no unit can be loaded, the name as asked is used, so what a since removed unit wrote
    // can still be looked up.
    out.push_back(u && *u ? (*u)->name.full : name->full);
  }
  // An alias and its unit, or two overlapping patterns, may give the same name; unique drops
  // neighbours only, hence the sort.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Follows the journal files: prints new complete lines as they come, until killed.
[[noreturn]] void follow(const std::vector<std::string>& files, const Filter& filter,
                         const std::string& format) {
  std::map<std::string, off_t> offsets;
  // Text read after the last line feed of each file, kept until the rest of its line arrives.
  std::map<std::string, std::string> partial;
  for (const auto& f : files) {
    struct stat st;
    // Starts at the present end, since JournalctlMain has already printed what came before. A file
    // that does not exist yet starts at 0.
    offsets[f] = stat(f.c_str(), &st) == 0 ? st.st_size : 0;
  }
  while (true) {
    bool wrote = false;
    for (const auto& f : files) {
      // Opened anew on every round, so a file that is created or replaced later is picked up.
      int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st;
      if (fstat(fd, &st) == 0 && st.st_size < offsets[f]) offsets[f] = 0;  // recreated
      lseek(fd, offsets[f], SEEK_SET);
      char buf[65536];
      for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) {
        offsets[f] += n;
        partial[f].append(buf, n);
      }
      close(fd);
      std::string& text = partial[f];
      std::string unit = f.substr(f.rfind('/') + 1);
      unit = unit.substr(0, unit.size() - 4);
      size_t start = 0;
      // Handles each complete line and leaves start behind the last line feed. With
      // "one\ntwo\nthr" two lines are parsed and "thr" waits for the next round.
      for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        auto e = Runtime::ParseJournalLine(unit, std::string_view(text).substr(start, nl - start));
        if (e && filter(*e)) {
          std::cout << FormatJournalEntry(*e, format);
          wrote = true;
        }
      }
      text.erase(0, start);
    }
    if (wrote) std::cout.flush();
    if (!std::cout) _exit(0);  // the reader went away
    // A tenth of a second between rounds.
    usleep(100000);
  }
}

}  // namespace

// Builds time, host, identifier, pid and message in that order; "cat" gives the message alone. The
// parts of the format name act separately, so "short-iso-precise" gets both the ISO time and the
// microseconds.
std::string FormatJournalEntry(const JournalEntry& e, std::string_view format) {
  if (format == "cat") return e.message + "\n";
  time_t t = e.usec / 1000000;
  struct tm tm;
  if (utcOutput) {
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  char stamp[64];
  bool iso = format.find("iso") != std::string_view::npos;
  if (format == "short-full") {
    strftime(stamp, sizeof(stamp), "%a %Y-%m-%d %H:%M:%S %Z", &tm);
  } else {
    strftime(stamp, sizeof(stamp), iso ? "%Y-%m-%dT%H:%M:%S" : "%b %d %H:%M:%S", &tm);
  }
  std::string out = stamp;
  if (format.find("precise") != std::string_view::npos) {
    // Padded to six digits: 42 microseconds past the second become ".000042".
    out += fmt::format(".{:06}", e.usec % 1000000);
  }
  // The zone offset follows the fraction, as in "12:00:00.000042+0200", so it cannot be part of
  // the first strftime.
  if (iso) {
    strftime(stamp, sizeof(stamp), "%z", &tm);
    out += stamp;
  }
  // Looked up once, at the first entry that is not "cat".
  static const std::string host = hostName();
  if (withHostname) out += " " + host;
  out += " " + e.identifier;
  // An entry without a known pid gets no brackets.
  if (e.pid > 0) out += fmt::format("[{}]", e.pid);
  return out + ": " + e.message + "\n";
}

// Parses, filters, trims and prints, and then follows if asked. Bad options or a bad pattern end
// it with kExitFailure before any journal is read.
int JournalctlMain(const std::vector<std::string>& args) {
  auto parsed = parseJournalOptions(args);
  if (!parsed) {
    std::cerr << parsed.error().message() << "\n";
    return kExitFailure;
  }
  const JournalOptions& o = *parsed;
  utcOutput = o.utc;
  withHostname = o.hostname;
  auto filter = Filter::Make(o);
  if (!filter) {
    std::cerr << filter.error().message() << "\n";
    return kExitFailure;
  }
  // Only service output is captured here; there are no kernel messages to show.
  if (o.kernel) return 0;
  Runtime rt(Paths::FromEnvironment());
  std::vector<std::string> units = resolveUnits(rt, o.units);
  // An empty list is also what ReadJournal gets when no unit was asked for, so names that led to
  // nothing must stop here.
  if (!o.units.empty() && units.empty()) return 0;
  std::vector<JournalEntry> shown;
  for (auto& e : rt.ReadJournal(units)) {
    if ((*filter)(e)) shown.push_back(std::move(e));
  }
  // The limit counts entries that passed the filter and keeps the last ones: of 50 with "-n 10"
  // the first 40 go.
  if (o.lines && shown.size() > static_cast<size_t>(*o.lines)) {
    shown.erase(shown.begin(), shown.end() - *o.lines);
  }
  // Comes after the trimming, so -r changes the order but not which entries are shown.
  if (o.reverse) std::reverse(shown.begin(), shown.end());
  for (const auto& e : shown) std::cout << FormatJournalEntry(e, o.output);
  std::cout.flush();
  // Does not return; the past entries were flushed first, so they appear before the wait begins.
  if (o.follow) follow(rt.JournalFiles(units), *filter, o.output);
  return 0;
}

}  // namespace panel::svcman
