#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/db/grants.h"
#include "internal/db/manager.h"
#include "internal/db/snapshot.h"

namespace panel::db {
namespace {

void say(base::Writer& log, std::string_view line) { base::Ignore(log.Write(line)); }

}  // namespace

std::vector<std::string> Manager::userDatabases(std::string_view family) {
  std::vector<std::string> out;
  auto text = runSQLRoot(family,
                         "SELECT schema_name FROM information_schema.schemata WHERE schema_name "
                         "NOT IN ('mysql','sys','information_schema','performance_schema');");
  if (!text) return out;
  for (std::string_view rest = *text; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

base::Result<void> Manager::Migrate(std::string_view key, base::Writer& log) {
  auto [rec, ok] = Installed();
  if (!ok) return base::Err("no SQL server installed");
  const Engine* target = nullptr;
  std::vector<Engine> catalog = CatalogFor(os);
  for (const Engine& e : catalog)
    if (e.Key == key) target = &e;
  if (target == nullptr) return base::Err("unknown engine {}", base::Quote(key));
  if (target->Key == rec.Key) return base::Err("already running {}", rec.Key);
  say(log, fmt::format("== Migration: {} → {} ==\n", rec.Key, target->Key));

  say(log, "1/5  backing up current data\n");
  if (auto snap = CreateSnapshot(fmt::format("pre-migration {}→{}", rec.Key, target->Key), log);
      !snap)
    return base::Err("safety snapshot failed (aborted, nothing changed): {}",
                     snap.error().message());
  std::vector<std::string> names = userDatabases(rec.Family);
  std::string path = backupDir + "/migrate-data.sql.gz";
  bool dumped = !names.empty();
  if (!dumped) {
    say(log, "    no user databases to move\n");
  } else {
    std::string list = dbScope(fmt::format("{}", fmt::join(names, " ")));
    say(log, fmt::format("    dumping {} database(s): {}\n", names.size(), list));
    std::vector<std::string> args{"--defaults-file=" + std::string(kRootMyCnf),
                                  "--single-transaction",
                                  "--routines",
                                  "--triggers",
                                  "--events",
                                  "--databases",
                                  "--"};
    for (std::string_view rest = list; !rest.empty();) {
      size_t sp = rest.find(' ');
      args.emplace_back(rest.substr(0, sp));
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    }
    ::unlink(path.c_str());  // the last switch's dump
    auto size = dumpToFile(rec.Family, args, path);
    if (!size)
      return base::Err("data dump failed (aborted, nothing changed): {}", size.error().message());
    if (*size == 0) {
      ::unlink(path.c_str());
      return base::Err("data dump is empty (aborted, nothing changed)");
    }
  }
  std::vector<dbUser> users = captureGrants(rec.Family);

  say(log, fmt::format("2/5  removing {}\n", rec.Key));
  if (auto gone = Uninstall(log); !gone)
    return base::Err("uninstall failed: {}", gone.error().message());
  say(log, fmt::format("3/5  installing {}\n", target->Key));
  if (auto inst = Install(target->Key, log); !inst)
    return migrateRollback(
        rec.Key, rec.Family, path, dumped, users, log,
        base::Error(fmt::format("install {}: {}", target->Key, inst.error().message())));
  if (dumped) {
    say(log, "4/5  restoring data\n");
    if (auto restored = restoreDumpFile(target->Family, path); !restored)
      return migrateRollback(
          rec.Key, rec.Family, path, dumped, users, log,
          base::Error(fmt::format("restore data: {}", restored.error().message())));
  } else {
    say(log, "4/5  no data to restore\n");
  }
  say(log, "5/5  restoring users & grants (best-effort)\n");
  replayGrants(target->Family, users, log);
  say(log, fmt::format("== Migration complete — now running {} ==\n", target->Key));
  return {};
}

base::Result<void> Manager::migrateRollback(const std::string& oldKey, const std::string& oldFamily,
                                            const std::string& dumpPath, bool dumped,
                                            const std::vector<dbUser>& users, base::Writer& log,
                                            const base::Error& cause) {
  say(log,
      fmt::format("!! MIGRATION FAILED: {}\n!! rolling back to {}\n", cause.message(), oldKey));
  base::Ignore(Uninstall(log));
  if (auto inst = Install(oldKey, log); !inst)
    return base::Err(
        "migration failed ({}) AND rollback could not reinstall {} ({}) — your data is in the "
        "pre-migration snapshot",
        cause.message(), oldKey, inst.error().message());
  if (dumped) {
    if (auto restored = restoreDumpFile(oldFamily, dumpPath); !restored)
      return base::Err(
          "migration failed ({}); rolled back to {} but data restore failed ({}) — use the "
          "pre-migration snapshot",
          cause.message(), oldKey, restored.error().message());
  }
  replayGrants(oldFamily, users, log);
  say(log, fmt::format("== Rolled back to {} ==\n", oldKey));
  return base::Err("migration failed ({}) — rolled back to {}, data restored", cause.message(),
                   oldKey);
}

}  // namespace panel::db
