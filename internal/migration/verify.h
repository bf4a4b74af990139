#pragma once
// The test imports of a source account's MySQL-family databases before a migration: each
// database's dump is downloaded from the source into the panel's "var" directory, imported
// into a throw-away database once as it is and once as the restore would convert it, and a
// recommendation ("asis", "convert" or "blocked") follows from the two. The downloaded dump,
// its converted copy and the scratch databases go right after their database, whatever
// happened, so a check holds at most one of each at a time.
//
//   migration::Verifier v({.conns = conns, .mysql = mysql, .varDir = root + "/var", ...});
//   std::vector<MigrateVerifyResult> rows = v.migVerifyFor(user, connID, "bob", admin);

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/migration/client.h"
#include "internal/migration/conns.h"
#include "internal/migration/resolutions.h"
#include "internal/restore/restore.h"

namespace panel::db {
class Manager;
}

namespace panel::migration {

// The outcome of one database's check.
struct MigrateVerifyResult {
  std::string Name{};  // the database's name at the source
  std::string Kind{"mysql"};
  bool AsIsOK = false;  // the unchanged dump (definers removed) imports
  std::string AsIsErr{};
  bool ConvertOK = false;  // the converted dump imports
  std::string ConvertErr{};
  std::vector<std::string> Changes{};  // what the conversion changed
  bool Blocked = false;                // the dump uses a sequence, which no conversion ports
  std::string Verdict{};               // "asis", "convert" or "blocked"

  template <class V>
  void fields(V& v) {
    v("Name", Name);
    v("Kind", Kind);
    v("AsIsOK", AsIsOK);
    v("AsIsErr", AsIsErr);
    v("ConvertOK", ConvertOK);
    v("ConvertErr", ConvertErr);
    v("Changes", Changes);
    v("Blocked", Blocked);
    v("Verdict", Verdict);
  }
};

// The largest download a check takes, compressed, and what it may inflate to: the dump and its
// converted copy land in the panel's own file system, the scratch import in the database
// server's.
inline constexpr int64_t kMaxVerifyDumpBytes = int64_t{4} << 30;
inline constexpr int64_t kMaxVerifyPlainBytes = int64_t{32} << 30;

struct VerifyDeps {
  PanelConns& conns;
  // The local MySQL-family server: whether one is installed, and its test imports.
  db::Manager& mysql;
  // The restore analysis of a manifest for a local account, and the facts the decision rows
  // compare with.
  std::function<base::Result<restore::RestoreReport>(const backup::Manifest&,
                                                     std::string_view target)>
      analyze{};
  std::function<LocalFacts()> localFacts{};
  // The restore engine's conversion of a dump into a plain SQL file beside it.
  std::function<base::Result<restore::Engine::ConvertedDump>(const std::string& dumpPath)>
      convertDump{};
  // The panel's "var" directory, where the dumps are kept while they are checked.
  std::string varDir{};
  int64_t maxDumpBytes = kMaxVerifyDumpBytes;
  int64_t maxPlainBytes = kMaxVerifyPlainBytes;
  migClientTimes times{};
};

class Verifier {
 public:
  explicit Verifier(VerifyDeps deps) : d(std::move(deps)) {}

  // The check of the source account's databases through the user's connection: those the
  // decisions ask a conversion choice for, else every MySQL-family database of the manifest.
  // The analysis is for the source account's name when admin, for the user's own account
  // otherwise. Empty when the connection, the manifest or the analysis fails.
  std::vector<MigrateVerifyResult> migVerifyFor(std::string_view user, std::string_view connID,
                                                std::string_view account, bool admin) const;
  // One result per name, in order, each database checked after the other.
  std::vector<MigrateVerifyResult> migrateVerifyDBs(const migClient& c, std::string_view account,
                                                    const std::vector<std::string>& names) const;

  // The steps of one database. Every failure ends in the result, never in an error.
  MigrateVerifyResult verifyOneDB(const migClient& c, std::string_view account,
                                  std::string_view name, bool installed) const;
  // Sets the AsIs fields.
  void verifyAsIs(const std::string& dumpPath, MigrateVerifyResult& r) const;
  // Sets the other fields but the verdict; beforeImport, when given, runs between the
  // conversion and the import of its result (whatever the conversion gave).
  void verifyConverted(const std::string& dumpPath, MigrateVerifyResult& r,
                       const std::function<void()>& beforeImport = {}) const;
  // Downloads the database's dump into a new "verify-….sql.gz" of the var directory (made
  // 0700 when missing) and returns its path; on failure nothing of it is left.
  base::Result<std::string> fetchVerifyDump(const migClient& c, std::string_view account,
                                            std::string_view name) const;

 private:
  VerifyDeps d;
};

}  // namespace panel::migration
