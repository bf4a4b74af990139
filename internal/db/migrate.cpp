/*
 * Switches the host from one SQL engine to another and puts the old one back when the switch
 * fails. Migrate takes a snapshot, dumps the user databases to a file and captures users and
 * settings, then removes the old engine, installs the target and replays what it captured. If the
 * install or the data restore fails, it hands the same dump, users and settings to
 * migrateRollback, which rebuilds the old engine from them. Both finish with carrySettings, which
 * reports refused settings instead of failing.
 */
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

// One setting of the drop-in as a switch carries it: its name and how it moves over.
struct SettingPart {
  const char* name;
  void (*copy)(Settings& to, const Settings& from);
};

// carrySettings walks this table in order and tries each part on top of those already accepted. A
// field of Settings without an entry here would be lost without a warning whenever the all-at-once
// attempt fails.
constexpr SettingPart kSettingParts[] = {
    {"remote connections", [](Settings& t, const Settings& f) { t.AllowRemote = f.AllowRemote; }},
    {"remote root", [](Settings& t, const Settings& f) { t.RootRemote = f.RootRemote; }},
    {"max_connections",
     [](Settings& t, const Settings& f) { t.MaxConnections = f.MaxConnections; }},
    {"innodb_buffer_pool_size",
     [](Settings& t, const Settings& f) { t.InnodbBufferPoolMB = f.InnodbBufferPoolMB; }},
    {"max_allowed_packet",
     [](Settings& t, const Settings& f) { t.MaxAllowedPacketMB = f.MaxAllowedPacketMB; }},
    {"wait_timeout", [](Settings& t, const Settings& f) { t.WaitTimeoutSec = f.WaitTimeoutSec; }},
    {"binary log",
     [](Settings& t, const Settings& f) {
       // These four fields move as one part, so the one-by-one pass never tries the log switched
       // on without its ID and format, and a refusal drops them together under one name.
       t.BinlogEnabled = f.BinlogEnabled;
       t.ServerID = f.ServerID;
       t.BinlogFormat = f.BinlogFormat;
       t.ReplTables = f.ReplTables;
     }},
};

}  // namespace

// Returns the names of the settings the server refused. An empty list means that everything was
// accepted or that all values were defaults, in which case the server is not touched.
std::vector<std::string> Manager::carrySettings(const Settings& s, base::Writer& log) {
  if (s == Settings{}) return {};
  say(log, "==> carrying the server settings over\n");
  // Output of this attempt is kept out of the log, since a refusal here only leads to the slower
  // pass below.
  base::StringWriter attempt;
  if (ApplySettings(s, attempt)) {
    say(log, "==> server settings carried over\n");
    return {};
  }
  say(log, "!! the new server does not take every setting — trying them one by one\n");
  Settings kept;
  std::vector<std::string> dropped;
  for (const SettingPart& part : kSettingParts) {
    // Holds this part alone over the defaults, to show whether it was changed at all. If only
    // MaxConnections differs, six of the seven parts are skipped here and ApplySettings runs once
    // more.
    Settings alone;
    part.copy(alone, s);
    if (alone == Settings{}) continue;  // a default: nothing to carry
    // Starts from the accepted settings, not from the last attempt, so one refused value cannot
    // spoil later trials. With A and C accepted and B refused, the attempts are A, A+B, A+C.
    Settings next = kept;
    part.copy(next, s);
    base::StringWriter one;
    if (auto r = ApplySettings(next, one); r) {
      kept = next;
    } else {
      say(log, fmt::format("!! warning: setting {} dropped: {}\n", part.name, r.error().message()));
      dropped.emplace_back(part.name);
    }
  }
  if (!dropped.empty()) {
    say(log, fmt::format("!! warning: settings dropped: {}\n", fmt::join(dropped, ", ")));
  }
  return dropped;
}

std::vector<std::string> Manager::userDatabases(std::string_view family) {
  std::vector<std::string> out;
  auto text = runSQLRoot(family,
                         "SELECT schema_name FROM information_schema.schemata WHERE schema_name "
                         "NOT IN ('mysql','sys','information_schema','performance_schema');");
  if (!text) return out;
  for (std::string_view rest = *text; !rest.empty();) {
    // On a last line without a newline, find gives npos, substr takes all that is left and rest
    // becomes empty, which ends the loop.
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
  // target points into this vector, so it must stay alive and unchanged until the function
  // returns.
  std::vector<Engine> catalog = CatalogFor(os);
  for (const Engine& e : catalog)
    if (e.Key == key) target = &e;
  if (target == nullptr) return base::Err("unknown engine {}", base::Quote(key));
  if (target->Key == rec.Key) return base::Err("already running {}", rec.Key);
  say(log, fmt::format("== Migration: {} → {} ==\n", rec.Key, target->Key));

  say(log, "1/5  backing up current data\n");
  // The snapshot comes before any change, so a failure can simply return. It is also the fallback
  // named in the rollback errors.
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
    // MySQL client tools accept --defaults-file only as the first argument. The closing "--" ends
    // the options, so a database name starting with a dash is still read as a name.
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
    // There is at least one database to dump here, so zero bytes cannot be a good result. Stopping
    // now leaves the old engine in place.
    if (*size == 0) {
      ::unlink(path.c_str());
      return base::Err("data dump is empty (aborted, nothing changed)");
    }
  }
  // Accounts must be read while the old server can still answer, before Uninstall. The new engine
  // and the rollback both use these copies.
  std::vector<dbUser> users = captureGrants(rec.Family);
  const Settings settings = LoadSettings();

  say(log, fmt::format("2/5  removing {}\n", rec.Key));
  if (auto gone = Uninstall(log); !gone)
    return base::Err("uninstall failed: {}", gone.error().message());
  say(log, fmt::format("3/5  installing {}\n", target->Key));
  // The old engine is gone by now, so a failure can no longer just return and has to go through
  // migrateRollback.
  if (auto inst = Install(target->Key, log); !inst)
    return migrateRollback(
        rec.Key, rec.Family, path, dumped, users, settings, log,
        base::Error(fmt::format("install {}: {}", target->Key, inst.error().message())));
  if (dumped) {
    say(log, "4/5  restoring data\n");
    if (auto restored = restoreDumpFile(target->Family, path); !restored)
      return migrateRollback(
          rec.Key, rec.Family, path, dumped, users, settings, log,
          base::Error(fmt::format("restore data: {}", restored.error().message())));
  } else {
    say(log, "4/5  no data to restore\n");
  }
  say(log, "5/5  restoring users & grants (best-effort)\n");
  // Runs after the data restore because a grant on a single table needs that table to exist.
  replayGrants(target->Family, users, log);
  std::vector<std::string> dropped = carrySettings(settings, log);
  say(log,
      fmt::format(
          "== Migration complete — now running {}{} ==\n", target->Key,
          dropped.empty() ? "" : fmt::format(" (settings dropped: {})", fmt::join(dropped, ", "))));
  return {};
}

// Returns an error even when the old engine is fully back, because the requested switch did not
// happen. Each message carries the original cause.
base::Result<void> Manager::migrateRollback(const std::string& oldKey, const std::string& oldFamily,
                                            const std::string& dumpPath, bool dumped,
                                            const std::vector<dbUser>& users,
                                            const Settings& settings, base::Writer& log,
                                            const base::Error& cause) {
  say(log,
      fmt::format("!! MIGRATION FAILED: {}\n!! rolling back to {}\n", cause.message(), oldKey));
  // The failed engine may be only partly installed, so this result is ignored and the reinstall
  // below decides whether the rollback can go on.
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
  std::vector<std::string> dropped = carrySettings(settings, log);
  if (!dropped.empty()) {
    return base::Err(
        "migration failed ({}) — rolled back to {}, data restored, but the settings {} could not "
        "be put back",
        cause.message(), oldKey, fmt::join(dropped, ", "));
  }
  say(log, fmt::format("== Rolled back to {} ==\n", oldKey));
  return base::Err("migration failed ({}) — rolled back to {}, data restored", cause.message(),
                   oldKey);
}

}  // namespace panel::db
