#pragma once
// The account detail of the migration pages: what a source account holds as its manifest
// describes it, next to this server's engines, and the preview that the detail fragment of
// the wizard shows (checks, decisions with the batch's answers pre-selected, the plan view,
// the source's access report).
//
//   MigrateCompatDetail d = migrateCompatDetail(manifest, here);
//   auto preview = wizard.drawerPreview(user, conn, account, admin, "mysql", *T);

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/backup/manifest.h"
#include "internal/migration/assess.h"
#include "internal/migration/divergence.h"
#include "internal/migration/planview.h"
#include "internal/migration/resolutions.h"
#include "internal/model/backup.h"

namespace panel::migration {

struct MigrateCompatDetail {
  std::string SourceHost{}, PanelVer{}, Plan{};
  bool Jailed = false;
  std::string JailProfile{};
  bool PlanExists = false;
  std::string SrcStack{}, CurStack{};
  std::string SrcDBEngine{};
  int64_t MySQLCount = 0;
  std::string CurDBEngine{};
  std::string SrcPGEngine{};
  int64_t PGCount = 0;
  std::string CurPGEngine{};
  int64_t Sites = 0, Mailboxes = 0, Forwards = 0, FTP = 0, MailDomains = 0, Zones = 0;
  bool DNSSEC = false;
  std::vector<std::string> Runtimes{};
  std::vector<std::string> PHPSeries{};
  std::map<std::string, std::vector<std::string>> PHPModules{};
  int64_t Cron = 0;
  int64_t SizeMB = 0;
  MigrateDetailLists Lists{};
};

struct MigratePreview {
  std::string Account{}, ConnID{}, Target{}, Stack{}, Pass{};
  MigrateCompatDetail Detail{};
  MigratePlanView Plan{};
  std::vector<MigrateCheck> Checks{};
  std::vector<MigrateResolution> Resolutions{};
  MigrateAccessReport Access{};
  bool Feasible = false;
  bool IsAdmin = false;
};

// The account's contents from its manifest, against this server's web arrangement and engines
// (here); PlanExists as the caller found it.
MigrateCompatDetail migrateCompatDetail(const backup::Manifest& m, const MigrateServerInfo& here,
                                        bool planExists);

// The plan view's decisions from the batch: the plan choice of the account (else the batch's)
// and the account's per-site addresses.
Decisions planResFromBatch(const model::MigrationBatch& b, std::string_view account);

}  // namespace panel::migration
