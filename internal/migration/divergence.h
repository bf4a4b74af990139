#pragma once
// Plain comparisons of the migration pages: how the source server's configuration differs from
// this server's (web stack, MySQL-family engine, PostgreSQL, DNS engine, mail stack), sharpened
// by an account's manifest where one is given, and the detail lists of one source account as
// its manifest describes it. Everything here reads its arguments only.
//
//   auto rows = migrateDivergences(&here, &source, &manifest, *T);
//   MigrateDetailLists lists = migrateDetailLists(manifest);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/manifest.h"
#include "internal/migration/records.h"

namespace panel::i18n {
class Catalog;
}

namespace panel::migration {

// One configuration difference between the two servers.
struct MigrateDivergence {
  std::string Dimension{};
  std::string Source{};
  std::string Here{};
  std::string Level{};  // "info", "warn" or "block"
  std::string Note{};
  std::string Action{};
};

struct MigrateSiteDetail {
  std::string Domain{};
  std::vector<std::string> Aliases{};
  std::string Runtime{};
  std::string Handler{};
  std::string IPs{};
  std::string TLS{};
  bool ForceTLS = false;
  bool HSTS = false;
  std::string DocRoot{};
  int64_t SizeMB = 0;
  std::string Backend{};
  bool Custom = false;
  bool ModSec = false;
  int64_t FPM = 0;
};

struct MigrateMailboxDetail {
  std::string Address{};
  int64_t SizeMB = 0;
  int64_t QuotaMB = 0;
};

struct MigrateMailDomainDetail {
  std::string Domain{};
  std::string Mode{};
  std::string DKIM{};
  std::string CatchAll{};
};

// A MySQL-family or PostgreSQL database.
struct MigrateDBDetail {
  std::string Name{};
  int64_t SizeMB = 0;
};

struct MigrateZoneDetail {
  std::string Name{};
  bool DNSSEC = false;
  bool Vanity = false;
  bool Slave = false;
  int64_t Records = 0;
};

// The six detail lists of an account, each in manifest order.
struct MigrateDetailLists {
  std::vector<MigrateSiteDetail> Sites{};
  std::vector<MigrateMailboxDetail> Mailboxes{};
  std::vector<MigrateMailDomainDetail> MailDomains{};
  std::vector<MigrateDBDetail> Databases{};
  std::vector<MigrateDBDetail> PGDatabases{};
  std::vector<MigrateZoneDetail> Zones{};
};

// The difference rows (web, database, PostgreSQL, DNS, mail; at most one each); none when
// either server's facts are missing. The manifest, when given, turns the PostgreSQL row into a
// block for an account with PostgreSQL databases and the DNS row into a warning for signed
// zones.
std::vector<MigrateDivergence> migrateDivergences(const MigrateServerInfo* here,
                                                  const MigrateServerInfo* source,
                                                  const backup::Manifest* m,
                                                  const i18n::Catalog& T);
std::optional<MigrateDivergence> dbEngineDivergence(std::string_view source, std::string_view here,
                                                    const i18n::Catalog& T);
std::optional<MigrateDivergence> pgDivergence(const MigrateServerInfo& source,
                                              const MigrateServerInfo& here,
                                              const backup::Manifest* m, const i18n::Catalog& T);
std::optional<MigrateDivergence> dnsDivergence(const MigrateServerInfo& source,
                                               const MigrateServerInfo& here,
                                               const backup::Manifest* m, const i18n::Catalog& T);

// text as it is when it holds anything but white space, else "not installed".
std::string orNone(std::string_view text, const i18n::Catalog& T);

MigrateDetailLists migrateDetailLists(const backup::Manifest& m);

// A site's application, else "PHP <series>", else "static".
std::string siteRuntimeLabel(const backup::Item& it);

// "1 site", "0 sites", "2 sites".
std::string pluralNoun(int64_t n, std::string_view noun);

}  // namespace panel::migration
