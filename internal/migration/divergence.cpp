/*
 * Compares two servers' facts and produces one row for each difference that matters to a
 * migration, and reshapes a manifest's items into typed detail lists. migrateDivergences gathers
 * the rows in a fixed order, handing database, PostgreSQL and DNS to helpers that return nothing
 * when there is no difference to report. The manifest is optional and affects just the PostgreSQL
 * and DNS rows, where it raises the level. Texts come from the given catalog, except for the
 * PostgreSQL name and the level words.
 */
#include "internal/migration/divergence.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/strings.h"
#include "internal/i18n/i18n.h"
#include "internal/restore/restore.h"

namespace panel::migration {
namespace {

constexpr int64_t kBytesPerMB = 1048576;

}  // namespace

// Trimming serves the test alone: " bind " comes back with its blanks.
std::string orNone(std::string_view text, const i18n::Catalog& T) {
  if (!base::TrimSpace(text).empty()) return std::string(text);
  return T.T("migd.not_installed");
}

// Reports a different engine family, or the same family in an older version here than on the
// source. A source at mariadb 11.4.2 and MariaDB 10.11.6 here gives a row; the reverse gives none,
// since moving to a newer version is not reported.
std::optional<MigrateDivergence> dbEngineDivergence(std::string_view source, std::string_view here,
                                                    const i18n::Catalog& T) {
  // Without both names there is nothing to compare, so an engine missing on this server yields no
  // row from this function.
  if (base::TrimSpace(source).empty() || base::TrimSpace(here).empty()) return std::nullopt;
  auto [srcFamily, srcVersion] = restore::splitEngine(source);
  auto [family, version] = restore::splitEngine(here);
  std::string note;
  // Family is tested first because version numbers are only comparable within one family; case is
  // ignored.
  if (!base::EqualFold(srcFamily, family))
    note = T.T("migd.db_note_family");
  else if (restore::verLess(version, srcVersion))
    note = T.T("migd.db_note_old");
  else
    return std::nullopt;
  return MigrateDivergence{.Dimension = T.T("migd.dim_db"),
                           .Source = std::string(source),
                           .Here = std::string(here),
                           .Level = "warn",
                           .Note = std::move(note),
                           .Action = T.T("migd.db_action")};
}

// Looks at presence only: a row appears when the source has PostgreSQL and this server has none.
// Two installed versions, such as 16 and 13, are not compared.
std::optional<MigrateDivergence> pgDivergence(const MigrateServerInfo& source,
                                              const MigrateServerInfo& here,
                                              const backup::Manifest* m, const i18n::Catalog& T) {
  if (base::TrimSpace(source.PGEngine).empty() || !base::TrimSpace(here.PGEngine).empty())
    return std::nullopt;
  // Without a manifest it is unknown whether the account uses PostgreSQL, so the row stays at
  // "info". One listed database is enough for "block".
  bool needed = m && !m->PGDatabases.empty();
  return MigrateDivergence{.Dimension = "PostgreSQL",
                           .Source = std::string(base::TrimSpace(source.PGEngine)),
                           .Here = T.T("migd.not_installed"),
                           .Level = needed ? "block" : "info",
                           .Note = T.T(needed ? "migd.pg_note_block" : "migd.pg_note_info"),
                           .Action = T.T(needed ? "migd.pg_action_block" : "migd.pg_action_info")};
}

std::optional<MigrateDivergence> dnsDivergence(const MigrateServerInfo& source,
                                               const MigrateServerInfo& here,
                                               const backup::Manifest* m, const i18n::Catalog& T) {
  // An empty source name means no row, while an empty name here still differs and is shown as not
  // installed.
  if (source.DNSEngine.empty() || base::EqualFold(source.DNSEngine, here.DNSEngine))
    return std::nullopt;
  // Signed zones raise the level to "warn", and the note and action texts switch with it so that
  // all three agree.
  bool signedZones = m && m->DNSSEC;
  return MigrateDivergence{
      .Dimension = T.T("migd.dim_dns"),
      .Source = source.DNSEngine,
      .Here = orNone(here.DNSEngine, T),
      .Level = signedZones ? "warn" : "info",
      .Note = T.T(signedZones ? "migd.dns_note_warn" : "migd.dns_note_info"),
      .Action = T.T(signedZones ? "migd.dns_action_warn" : "migd.dns_action_info")};
}

std::vector<MigrateDivergence> migrateDivergences(const MigrateServerInfo* here,
                                                  const MigrateServerInfo* source,
                                                  const backup::Manifest* m,
                                                  const i18n::Catalog& T) {
  std::vector<MigrateDivergence> rows;
  // Either pointer may be null; the result is then empty, the same as for two matching servers.
  if (!here || !source) return rows;
  if (!source->WebStack.empty() && !base::EqualFold(source->WebStack, here->WebStack))
    rows.push_back({.Dimension = T.T("migd.dim_web"),
                    .Source = source->WebStack,
                    .Here = here->WebStack,
                    .Level = "warn",
                    .Note = T.T("migd.web_note"),
                    .Action = T.T("migd.web_action")});
  // The helpers are called in the order in which the rows are to appear: web, database,
  // PostgreSQL, DNS, mail.
  if (auto r = dbEngineDivergence(source->DBEngine, here->DBEngine, T)) rows.push_back(*r);
  if (auto r = pgDivergence(*source, *here, m, T)) rows.push_back(*r);
  if (auto r = dnsDivergence(*source, *here, m, T)) rows.push_back(*r);
  if (!source->MailStack.empty() && !base::EqualFold(source->MailStack, here->MailStack))
    rows.push_back({.Dimension = T.T("migd.dim_mail"),
                    .Source = source->MailStack,
                    .Here = orNone(here->MailStack, T),
                    .Level = "info",
                    .Note = T.T("migd.mail_note"),
                    .Action = T.T("migd.mail_action")});
  return rows;
}

// The application wins over PHP, so an item with PHP "8.2" and App " node20 " is labelled
// "node20". The trimmed views point into the item and are copied before returning.
std::string siteRuntimeLabel(const backup::Item& it) {
  std::string_view app = base::TrimSpace(it.App);
  if (!app.empty()) return std::string(app);
  std::string_view php = base::TrimSpace(it.PHP);
  if (!php.empty()) return "PHP " + std::string(php);
  return "static";
}

// Sorts items into lists by their kind, keeping manifest order within each list. An item of
// another kind, such as "cron", is left out.
MigrateDetailLists migrateDetailLists(const backup::Manifest& m) {
  MigrateDetailLists out;
  for (const backup::Item& it : m.Items) {
    // Integer division rounds down, so 1048575 bytes show as 0 MB and 3 MB plus 5 bytes as 3.
    int64_t mb = it.Size / kBytesPerMB;
    if (it.Kind == "site") {
      // A blank mode is listed as "none", so the TLS field always has text.
      std::string tls(base::TrimSpace(it.TLSMode));
      out.Sites.push_back({.Domain = it.Name,
                           .Aliases = it.Aliases,
                           .Runtime = siteRuntimeLabel(it),
                           .Handler = it.Handler,
                           .IPs = fmt::format("{}", fmt::join(it.IPs, ", ")),
                           .TLS = tls.empty() ? "none" : tls,
                           .ForceTLS = it.ForceHTTPS,
                           .HSTS = it.HSTS,
                           .DocRoot = it.Root,
                           .SizeMB = mb,
                           .Backend = it.Backend,
                           .Custom = it.NginxCustom || it.ApacheCustom,
                           .ModSec = it.ModSec,
                           .FPM = it.FPMChildren});
    } else if (it.Kind == "mailbox") {
      out.Mailboxes.push_back({.Address = it.Name, .SizeMB = mb, .QuotaMB = it.QuotaMB});
    } else if (it.Kind == "maildomain") {
      out.MailDomains.push_back(
          {.Domain = it.Name, .Mode = it.Mode, .DKIM = it.DKIM, .CatchAll = it.CatchAll});
    } else if (it.Kind == "database") {
      out.Databases.push_back({.Name = it.Name, .SizeMB = mb});
    } else if (it.Kind == "pgdatabase") {
      out.PGDatabases.push_back({.Name = it.Name, .SizeMB = mb});
    } else if (it.Kind == "zone") {
      out.Zones.push_back({.Name = it.Name,
                           .DNSSEC = it.Signed,
                           .Vanity = it.Vanity,
                           .Slave = it.Slave,
                           .Records = it.Records});
    }
  }
  return out;
}

// Appends a plain "s" for every count but 1, zero included, so it suits only nouns with a regular
// plural.
std::string pluralNoun(int64_t n, std::string_view noun) {
  if (n == 1) return "1 " + std::string(noun);
  return std::to_string(n) + " " + std::string(noun) + "s";
}

}  // namespace panel::migration
