#pragma once
// The host's service logs as the log viewer reads them: a fixed catalogue of 24 sources, each a
// plain file under /var/log or the systemd journal (of one unit or all of it), grouped by area;
// the rotations of a source, a static read of one of them, and a bounded search over every
// source with grep and zgrep. A request names a source only by its ID: every path and unit a
// command or an open sees comes from the catalogue, never from the request.
//
//   logview::Catalog cat;                          // the host's own /var/log and journal
//   for (const logview::LogGroup& g : logview::logSourceGroups(cat)) ...
//   const logview::logSourceDef* d = cat.find("syslog");
//   std::string text = logview::readLogStatic(*d, "3", 200);   // syslog.3.gz or syslog.3

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/system/process.h"

namespace panel::logview {

// One catalogue entry. Kind is "file" (Path set) or "journal" (Unit set, or empty for the
// whole journal).
struct logSourceDef {
  std::string ID{};
  std::string Group{};
  std::string Label{};
  std::string Desc{};
  std::string Kind{};
  std::string Path{};
  std::string Unit{};
};

struct LogSourceRow {
  std::string ID;
  std::string Label;
  std::string Kind;
  std::string Desc;

  template <class V>
  void fields(V& v) {
    v("ID", ID, "", {.json = "id"});
    v("Label", Label, "", {.json = "label"});
    v("Kind", Kind, "", {.json = "kind"});
    v("Desc", Desc, "", {.json = "desc"});
  }
};

struct LogGroup {
  std::string Name;
  std::vector<LogSourceRow> Sources;

  template <class V>
  void fields(V& v) {
    v("Name", Name, "", {.json = "name"});
    v("Sources", Sources, "", {.json = "sources"});
  }
};

// What can be read of a source: "live", a journal window, or a rotation number.
struct LogRotation {
  std::string Key;
  std::string Label;
  bool Live = false;

  template <class V>
  void fields(V& v) {
    v("Key", Key, "", {.json = "key"});
    v("Label", Label, "", {.json = "label"});
    v("Live", Live, "", {.json = "live"});
  }
};

struct LogSearchHit {
  std::string SourceID;
  std::string SourceLabel;
  std::string Line;

  template <class V>
  void fields(V& v) {
    v("SourceID", SourceID, "", {.json = "src"});
    v("SourceLabel", SourceLabel, "", {.json = "label"});
    v("Line", Line, "", {.json = "line"});
  }
};

// The catalogue, with every file path under root (empty: the host's own paths; tests give a
// directory of their own) and the service manager's answer on whether a unit is installed.
class Catalog {
 public:
  struct Options {
    std::string root;
    // Whether the service manager knows the unit; empty asks systemctl.
    std::function<bool(std::string_view unit)> unitFound;
  };
  Catalog() : Catalog(Options{}) {}
  explicit Catalog(Options opt);

  // All 24 entries in catalogue order, available or not.
  const std::vector<logSourceDef>& defs() const { return entries; }
  // The entry whose ID is id exactly; nullptr when there is none.
  const logSourceDef* find(std::string_view id) const;
  // Whether the source can be read on this host: a file that can be stat'ed, a journal unit the
  // service manager knows (whatever the panel's DNS engine: a DNS server that is installed has a
  // log worth reading), or the whole journal.
  bool exists(const logSourceDef& d) const;

 private:
  std::vector<logSourceDef> entries;
  std::function<bool(std::string_view)> unitFound;
};

// The available sources under their group headings (Panel, Web, DNS, Mail, FTP, Database,
// System, Security), in catalogue order; groups without an available source are left out. The
// availability is tested afresh at every call.
std::vector<LogGroup> logSourceGroups(const Catalog& cat);

// Descriptor of a plain file source's live file for reading: regular files only, opened
// without blocking (a FIFO in its place never hangs the reader) and without following a link
// at the last step.
base::Result<int> openLogFile(const std::string& path);

// The last n lines of the file, read back from its end until they are whole or about 1 KiB a
// line (at least 128 KiB, at most 16 MiB) has been read; a line cut by that bound is left out.
// The piece after a final newline counts as a line. No lines when the file cannot be read or is not
// a regular file.
std::vector<std::string> tailLines(const std::string& path, size_t n);
// tailLines of a file the caller opened (and keeps).
std::vector<std::string> tailLinesFD(int fd, size_t n);

// The last n lines of a gzip file, joined with line feeds. Lines longer than 1 MiB, a damaged
// stream or more than kGunzipLimit bytes of content end the scan with what it gathered; a file
// that is not gzip gives the empty text.
inline constexpr size_t kGunzipLimit = size_t{512} << 20;
std::string gunzipTail(const std::string& path, size_t n, size_t limit = kGunzipLimit);

// The first n pieces of text split on line feeds that hold more than white space, untrimmed.
std::vector<std::string> capLines(std::string_view text, size_t n);

// The windows of a journal source, or "live" and the numbered rotations (path.N or path.N.gz)
// of a file source in ascending order.
std::vector<LogRotation> logRotations(const logSourceDef& d);

// A line count from a request: 1 to 5000, else 1000.
int logLineCount(std::string_view raw);

// The text of a static read of rot ("" or "live", a journal window, or a rotation number) with
// at most lines lines; "(bad rotation)" for a file rotation that is not a number.
std::string readLogStatic(const logSourceDef& d, std::string_view rot, int lines);

// The journalctl command that follows a journal source (its last 300 lines, then new ones).
system::Cmd journalFollowCmd(const logSourceDef& d);

// The query with every regular-expression metacharacter escaped, so that journalctl's -g
// matches it literally.
std::string escapeRegexp(std::string_view q);

// At most cap lines holding q literally: from the journal, or from the live file and its
// rotations (plain ones with grep first, then the compressed ones with zgrep while lines are
// missing). The commands end with ctx.
std::vector<std::string> searchOneSource(const logSourceDef& d, std::string_view q, size_t cap,
                                         const base::Context& ctx);

// The sources a search looks at: the one named src (none when unknown), or every available one.
std::vector<const logSourceDef*> searchLogDefs(const Catalog& cat, std::string_view src);

struct SearchResult {
  std::vector<LogSearchHit> hits;
  bool truncated = false;
};
inline constexpr size_t kSearchPerSource = 40;
inline constexpr size_t kSearchTotal = 500;

// Searches the sources in order, at most perSource lines each and total in all; truncated when
// the total was reached or ctx ended before a source.
SearchResult searchLogSources(const std::vector<const logSourceDef*>& defs, std::string_view q,
                              const base::Context& ctx, size_t perSource = kSearchPerSource,
                              size_t total = kSearchTotal);

}  // namespace panel::logview
