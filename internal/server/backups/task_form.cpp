/*
 * Turns backup tasks into what the editor and the task tables show, and turns a submitted editor
 * back into a task. buildTaskForm fills the editor from a stored task or from defaults. On submit,
 * parseTaskForm reads the fields, fills blank secrets from the stored task and checks the result.
 * A caller is meant to pass the task to commitTask when the returned text is empty, and commitTask
 * then copies the run history back in before saving. taskRow builds a table row from a task with
 * the scope and schedule labels.
 */
#include "internal/server/backups/task_form.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>

#include "internal/backup/crypt.h"
#include "internal/backup/system.h"
#include "internal/base/strings.h"

namespace panel::server {

namespace {

// Returns an owned string, which formInt relies on for a null-terminated c_str().
std::string trimmedField(httpd::Request& r, std::string_view name) {
  return std::string(base::TrimSpace(r.FormValue(name)));
}

// Choices follow the order of Accounts. A selected name that is absent from Accounts gets no
// choice, so the picker doesn't show it. Both lists must be filled before this runs.
void markChoices(BackupTaskForm& f) {
  f.Choices.clear();
  for (const std::string& a : f.Accounts) {
    bool on = std::find(f.Selected.begin(), f.Selected.end(), a) != f.Selected.end();
    f.Choices.push_back({.Name = a, .Selected = on});
  }
}

}  // namespace

// The match is exact. Any other kind, "accounts" included, counts as a task over accounts, and
// parseTaskForm then demands a selection or the all-accounts flag.
bool serverTaskKind(std::string_view kind) {
  return kind == "system" || kind == "full" || kind == "full-server" || kind == "pg-snapshot";
}

std::string localMinute(const base::Time& t) { return t.IsZero() ? "" : t.Local().Wall(); }

BackupTaskForm buildTaskForm(const model::BackupTask* t, std::vector<std::string> accounts,
                             std::vector<backupdest::SavedConnOpt> saved) {
  BackupTaskForm f;
  f.Accounts = std::move(accounts);
  f.SavedConns = std::move(saved);
  f.Dest.Type = "local";
  // Without a task the defaults of BackupTaskForm stand: daily hour 2, minute 0, retention 7,
  // enabled. Empty Kind, Freq and Variant of a stored task are shown as "accounts", "off" and
  // "full".
  if (t) {
    f.ID = t->ID;
    f.Name = t->Name;
    f.AllAccounts = t->AllAccounts;
    f.Kind = t->Kind.empty() ? "accounts" : t->Kind;
    f.Selected = t->Accounts;
    f.Dest = backupdest::destForm(t->Dest);
    f.Freq = t->Schedule.Freq.empty() ? "off" : t->Schedule.Freq;
    f.Hour = t->Schedule.Hour;
    f.Minute = t->Schedule.Minute;
    f.Weekday = t->Schedule.Weekday;
    f.Dom = t->Schedule.Dom;
    f.Retention = t->Retention;
    f.Enabled = t->Enabled;
    // The editor learns only that a passphrase exists. A blank passphrase field on submit is what
    // makes parseTaskForm keep the stored one.
    f.Encrypt = !t->Passphrase.empty();
    f.Variant = t->Variant.empty() ? "full" : t->Variant;
  }
  markChoices(f);
  return f;
}

int64_t formInt(httpd::Request& r, std::string_view name) {
  std::string v = trimmedField(r, name);
  if (v.empty()) return 0;
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  // The whole text must be a number: "15" gives 15 and "-3" gives -3, but "15x" stops at the x and
  // gives 0. A number too large for long long still ends at the terminator, so strtoll's limit
  // value is returned.
  return end && *end == 0 ? n : 0;
}

std::pair<model::BackupTask, std::string> parseTaskForm(httpd::Request& r, const i18n::Catalog& cat,
                                                        backup::BackupTasks& tasks,
                                                        const backupdest::RemoteConns& conns) {
  model::BackupTask t;
  t.ID = trimmedField(r, "id");
  t.Name = trimmedField(r, "name");
  t.Kind = trimmedField(r, "kind");
  if (t.Kind.empty()) t.Kind = "accounts";
  t.AllAccounts = !r.FormValue("all_accounts").empty();
  t.Enabled = !r.FormValue("enabled").empty();
  t.Retention = formInt(r, "retention");
  t.Schedule.Hour = formInt(r, "hour");
  t.Schedule.Minute = formInt(r, "minute");
  t.Schedule.Weekday = formInt(r, "weekday");
  t.Schedule.Dom = formInt(r, "dom");
  t.Schedule.Freq = r.FormValue("freq");
  t.Variant = r.FormValue("variant");
  t.Dest = backup::parseBackupDest([&r](std::string_view k) { return r.FormValue(k); });

  // A task without an id gets an error result in place of a stored task, so the tests of stored
  // below treat a new task and a failed load alike: there are no old secrets to keep.
  auto stored =
      t.ID.empty() ? base::Result<model::BackupTask>(base::Err("new")) : tasks.loadTask(t.ID);
  std::string encrypt = r.FormValue("encrypt");
  if (!encrypt.empty()) {
    backup::PassphraseChoice p = backup::backupPassphrase(encrypt, r.FormValue("passphrase"));
    // This is tested before p.Message, so a blank field on a task that already has a passphrase
    // keeps it whatever backupPassphrase said about the blank. With the encrypt box off,
    // Passphrase stays empty and the stored one is not carried over.
    bool keepStored =
        base::TrimSpace(r.FormValue("passphrase")).empty() && stored && !stored->Passphrase.empty();
    if (keepStored) {
      t.Passphrase = stored->Passphrase;
    } else if (!p.Message.empty()) {
      return {t, p.Message};
    } else {
      t.Passphrase = p.Passphrase;
    }
  }
  // Blank credentials are filled in only while the destination type is unchanged. After a switch
  // of type the old password or key belongs to another kind of destination.
  if (stored && stored->Dest.Type == t.Dest.Type) {
    if (t.Dest.Password.empty()) t.Dest.Password = stored->Dest.Password;
    if (t.Dest.SecretKey.empty()) t.Dest.SecretKey = stored->Dest.SecretKey;
  }
  // Accounts stays empty for server-wide and all-account tasks, even if the form still sent ticked
  // names.
  if (!serverTaskKind(t.Kind) && !t.AllAccounts) {
    if (const auto* picked = r.Form.Find("accounts")) t.Accounts = *picked;
  }
  // The first failing check decides the message. The task is returned with it, so the caller still
  // has what was typed.
  if (t.Name.empty()) return {t, cat.T("bka.err_no_name")};
  if (!serverTaskKind(t.Kind) && !t.AllAccounts && t.Accounts.empty()) {
    return {t, cat.T("bka.err_no_accounts")};
  }
  if (t.Dest.Type == "cloud" && t.Dest.CloudConnID.empty()) {
    return {t, cat.T("bka.err_no_cloud_conn")};
  }
  // A task restored from an account's archive keeps that account's rules.
  backupdest::DestScope scope = stored ? tasks.scopeOf(*stored) : tasks.taskScope();
  // A server archive carries the panel's keys: it leaves this server only encrypted.
  bool serverArchive = t.Kind == "system" || backup::fullServerKind(t.Kind);
  if (serverArchive && base::TrimSpace(t.Passphrase).empty() &&
      backup::serverDestLeavesServer(t.Dest, scope.root + "/var/backups")) {
    return {t, cat.T("bks.err_needs_pass")};
  }
  // Both branches resolve the transport just to learn whether it can be built. The result is
  // dropped and its error text becomes the refusal.
  if (t.Dest.Type == "saved" || t.Dest.Type == "cloud") {
    auto dest = conns.resolveTaskTransport(t.Dest, scope);
    return {t, dest ? "" : dest.error().message()};
  }
  if (auto dest = backupdest::newBackupTransport(t.Dest, scope); !dest) {
    return {t, dest.error().message()};
  }
  return {t, ""};
}

std::string commitTask(model::BackupTask t, backup::BackupTasks& tasks) {
  // The submitted task carries no history, so it is read again from the store here. If the load
  // fails, the task is saved with those fields at their defaults.
  if (!t.ID.empty()) {
    if (auto stored = tasks.loadTask(t.ID)) {
      t.Created = stored->Created;
      t.LastRun = stored->LastRun;
      t.LastStatus = stored->LastStatus;
      t.LastError = stored->LastError;
      t.LastJobID = stored->LastJobID;
    }
  }
  auto r = tasks.saveBackupTask(std::move(t));
  return r ? "" : r.error().message();
}

std::string scheduleLabel(const i18n::Catalog& cat, std::string_view freq, int64_t hour,
                          int64_t minute, int64_t weekday, int64_t dom) {
  std::string time = fmt::format("{:02}:{:02}", hour, minute);
  if (freq == "hourly") return cat.T("bka.sched_hourly", {"min", fmt::format("{:02}", minute)});
  if (freq == "daily") return cat.T("bka.sched_daily", {"time", time});
  if (freq == "weekly") {
    static constexpr const char* kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    // The double modulo keeps the index within 0 to 6 for any weekday: 7 gives 0 (sun), and -1
    // gives (-1 + 7) % 7 = 6 (sat).
    std::string day = cat.T(fmt::format("bka.day_{}", kDays[((weekday % 7) + 7) % 7]));
    return cat.T("bka.sched_weekly", {"day", day, "time", time});
  }
  if (freq == "monthly") {
    return cat.T("bka.sched_monthly", {"day", std::to_string(dom), "time", time});
  }
  // "off", an empty frequency and any unknown one end here.
  return cat.T("bka.sched_off");
}

std::string taskScopeLabel(const i18n::Catalog& cat, const model::BackupTask& t) {
  if (t.Kind == "system") return cat.T("bka.scope_system");
  if (t.Kind == "full" || t.Kind == "full-server") return cat.T("bka.scope_full");
  if (t.Kind == "pg-snapshot") return cat.T("bka.scope_pg");
  if (t.AllAccounts) return cat.T("bka.scope_all");
  return cat.T("bka.scope_n", {"n", std::to_string(t.Accounts.size())});
}

BackupTaskRow taskRow(const i18n::Catalog& cat, const model::BackupTask& t) {
  const model::BackupSchedule& s = t.Schedule;
  // A stored NextRun is shown only if the task is enabled and has a frequency; otherwise the row
  // leaves it blank, while the schedule text still appears.
  bool scheduled = t.Enabled && s.Freq != "off" && !s.Freq.empty() && !t.NextRun.IsZero();
  return {.ID = t.ID,
          .Name = t.Name,
          .Kind = t.Kind.empty() ? "accounts" : t.Kind,
          .Variant = t.Variant.empty() ? "full" : t.Variant,
          .Accounts = taskScopeLabel(cat, t),
          .Dest = t.Dest.Label(),
          .Schedule = scheduleLabel(cat, s.Freq, s.Hour, s.Minute, s.Weekday, s.Dom),
          .Enabled = t.Enabled,
          .LastRun = localMinute(t.LastRun),
          .LastStatus = t.LastStatus,
          .LastError = t.LastError,
          .NextRun = scheduled ? localMinute(t.NextRun) : ""};
}

}  // namespace panel::server
