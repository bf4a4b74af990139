// The restore preview's reading of a full dump: its source major, the databases and roles it
// creates, and the statements a snapshot of this panel never holds. The check looks for texts
// anywhere in a line (data rows included), not at SQL structure; the words of a phrase may be
// split by any white space or comment, also across a line break, as the server would read them.

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <set>

#include "internal/pg/metaguard.h"
#include "internal/pg/snapshot.h"

namespace panel::pg {

namespace {

constexpr size_t kScanLineMax = 16 << 20;
constexpr size_t kScanReadBuf = 1 << 20;
// How much of a line's end is carried to the next one, so a phrase split by a line break
// is still found.
constexpr size_t kScanCarry = 256;

struct Needle {
  const char* words;
  const char* finding;
  bool blocking;
};

constexpr Needle kNeedles[] = {
    {"TO PROGRAM", "COPY … TO PROGRAM — runs a shell command on the server", true},
    {"FROM PROGRAM", "COPY … FROM PROGRAM — runs a shell command on the server", true},
    {"PG_READ_FILE", "pg_read_file — reads arbitrary server files", true},
    {"PG_WRITE_FILE", "pg_write_file — writes arbitrary server files", true},
    {"PG_READ_SERVER_FILES", "grants pg_read_server_files — server file access", true},
    {"LO_IMPORT", "lo_import — reads a server file", true},
    {"LO_EXPORT", "lo_export — writes a server file", true},
    {"SET SESSION AUTHORIZATION", "SET SESSION AUTHORIZATION — switches identity", false},
    {"CREATE EXTENSION", "CREATE EXTENSION — loads server-side code", false},
};

// A needle's words joined by white space and comments in any number.
std::string needlePattern(std::string_view words) {
  std::string out = "(?s)";
  size_t start = 0;
  while (start <= words.size()) {
    size_t sp = words.find(' ', start);
    std::string_view w = words.substr(start, sp == std::string_view::npos ? sp : sp - start);
    if (start) out += R"((?:\s|/\*.*?\*/|--[^\n]*\n)+)";
    out += RE2::QuoteMeta(w);
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  return out;
}

// Every needle in one automaton, so a line is read once for all of them.
const RE2::Set& needleSet() {
  static const RE2::Set* set = [] {
    auto* s = new RE2::Set(RE2::Options(), RE2::UNANCHORED);
    for (const Needle& n : kNeedles) s->Add(needlePattern(n.words), nullptr);
    s->Compile();
    return s;
  }();
  return *set;
}

class DumpScanner {
 public:
  void line(std::string_view l, ClusterDumpScan& out) {
    static const RE2 version(R"(Dumped from database version (\d+))");
    static const RE2 createDB(R"re((?i)^CREATE DATABASE "?([a-zA-Z0-9_]+)"?)re");
    static const RE2 createRole(R"re((?i)^CREATE ROLE "?([a-zA-Z0-9_]+)"?)re");
    static const RE2 postgresRole(R"re((?i)ROLE\s+"?postgres"?)re");
    std::string m;
    if (out.version.empty() && RE2::PartialMatch(l, version, &m)) out.version = m;
    if (RE2::PartialMatch(l, createDB, &m)) dbs.insert(m);
    if (RE2::PartialMatch(l, createRole, &m)) roles.insert(m);
    if (l.find("PostgreSQL database cluster dump") != std::string_view::npos) out.sawHeader = true;

    std::string upper(l);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    std::string text = carry + "\n" + upper;
    hits.clear();
    if (needleSet().Match(text, &hits)) {
      std::sort(hits.begin(), hits.end());
      for (int i : hits) add(out, kNeedles[i].finding, kNeedles[i].blocking);
    }
    carry = upper.size() > kScanCarry ? upper.substr(upper.size() - kScanCarry) : upper;

    size_t lead = l.find_first_not_of(" \t\r\f\v");
    if (lead != std::string_view::npos && l.substr(lead).starts_with("\\!")) {
      add(out, "psql \\! — shell escape", true);
    }
    if (auto bad = guard.line(l); bad && !bad->starts_with("\\!")) {
      add(out, "psql client command " + *bad + " — runs on the server as postgres", true);
    }
    if (upper.find("SUPERUSER") != std::string::npos &&
        upper.find("NOSUPERUSER") == std::string::npos && !RE2::PartialMatch(l, postgresRole)) {
      add(out, "a role other than postgres is granted SUPERUSER", false);
    }
  }

  void finish(ClusterDumpScan& out) {
    out.databases.assign(dbs.begin(), dbs.end());
    out.roles.assign(roles.begin(), roles.end());
  }

 private:
  void add(ClusterDumpScan& out, const std::string& finding, bool blocking) {
    if (blocking) out.blocked = true;
    if (std::find(out.warnings.begin(), out.warnings.end(), finding) == out.warnings.end()) {
      out.warnings.push_back(finding);
    }
  }

  std::vector<int> hits;
  // The client-command guard of the restore, which lets \connect, \restrict and \unrestrict
  // through and reads COPY data as psql does.
  MetaGuard guard{true};
  std::set<std::string> dbs, roles;
  std::string carry;
};

}  // namespace

ClusterDumpScan scanClusterDump(system::Reader& body) {
  ClusterDumpScan out;
  DumpScanner scan;
  std::string pending;
  std::vector<char> buf(kScanReadBuf);
  bool done = false;
  while (!done) {
    auto n = body.Read(std::span<char>(buf.data(), buf.size()));
    if (!n || *n == 0) break;
    pending.append(buf.data(), *n);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      scan.line(std::string_view(pending).substr(start, nl - start), out);
    }
    pending.erase(0, start);
    // A line longer than the limit ends the reading: what was read counts.
    if (pending.size() > kScanLineMax) done = true;
  }
  if (!done && !pending.empty()) scan.line(pending, out);
  scan.finish(out);
  return out;
}

}  // namespace panel::pg
