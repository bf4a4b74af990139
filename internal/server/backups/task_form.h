#pragma once
// The page side of backup tasks: the task editor's model with its defaults, the reading and
// checking of a submitted editor, the save that keeps a task's history, and the rows of the task
// tables with their scope and schedule texts. The Backups page (backups.h) shows them.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/backup/task.h"
#include "internal/backupdest/conns.h"
#include "internal/httpd/http.h"
#include "internal/i18n/i18n.h"
#include "internal/model/backup.h"

namespace panel::server {

// One account of the editor's picker.
struct TaskAccountChoice {
  std::string Name;
  bool Selected = false;

  template <class V>
  void fields(V& v) {
    v("Name", Name, "name");
    v("Selected", Selected, "selected");
  }
};

// The task editor.
struct BackupTaskForm {
  std::string ID{};
  std::string Name{};
  std::string Kind = "accounts";
  bool AllAccounts = false;
  std::vector<std::string> Accounts{};
  std::vector<std::string> Selected{};
  std::vector<TaskAccountChoice> Choices{};  // Accounts, each marked when Selected
  backupdest::BackupDestForm Dest{};
  std::vector<backupdest::SavedConnOpt> SavedConns{};
  std::string Freq = "off";
  int64_t Hour = 2;
  int64_t Minute = 0;
  int64_t Weekday = 0;
  int64_t Dom = 0;
  int64_t Retention = 7;
  bool Enabled = true;
  bool Encrypt = false;
  std::string Passphrase{};  // never filled: a stored passphrase stays on the server
  std::string Variant = "full";
  std::string Err{};

  template <class V>
  void fields(V& v) {
    v("ID", ID, "id");
    v("Name", Name, "name");
    v("Kind", Kind, "kind");
    v("AllAccounts", AllAccounts, "all_accounts");
    v("Accounts", Accounts, "accounts");
    v("Selected", Selected, "selected");
    v("Choices", Choices, "choices");
    v("Dest", Dest, "dest");
    v("SavedConns", SavedConns, "saved_conns");
    v("Freq", Freq, "freq");
    v("Hour", Hour, "hour");
    v("Minute", Minute, "minute");
    v("Weekday", Weekday, "weekday");
    v("Dom", Dom, "dom");
    v("Retention", Retention, "retention");
    v("Enabled", Enabled, "enabled");
    v("Encrypt", Encrypt, "encrypt");
    v("Passphrase", Passphrase, "passphrase");
    v("Variant", Variant, "variant");
    v("Err", Err, "err");
  }
};

// One row of a task table.
struct BackupTaskRow {
  std::string ID, Name, Kind, Variant, Accounts, Dest, Schedule;
  bool Enabled = false;
  std::string LastRun, LastStatus, LastError, NextRun;

  template <class V>
  void fields(V& v) {
    v("ID", ID, "id");
    v("Name", Name, "name");
    v("Kind", Kind, "kind");
    v("Variant", Variant, "variant");
    v("Accounts", Accounts, "accounts");
    v("Dest", Dest, "dest");
    v("Schedule", Schedule, "schedule");
    v("Enabled", Enabled, "enabled");
    v("LastRun", LastRun, "last_run");
    v("LastStatus", LastStatus, "last_status");
    v("LastError", LastError, "last_error");
    v("NextRun", NextRun, "next_run");
  }
};

// Whether kind is a server-wide task ("system", "full", "full-server", "pg-snapshot").
bool serverTaskKind(std::string_view kind);

// The editor: defaults without a task, else the task's values (secrets never).
BackupTaskForm buildTaskForm(const model::BackupTask* t, std::vector<std::string> accounts,
                             std::vector<backupdest::SavedConnOpt> saved);

// The trimmed decimal value of a form field; 0 when missing or not a number.
int64_t formInt(httpd::Request& r, std::string_view name);

// The submitted editor as a task, and the text that refuses it (empty when it may be saved).
// Secrets left blank are kept from the stored task of the same id.
std::pair<model::BackupTask, std::string> parseTaskForm(httpd::Request& r, const i18n::Catalog& cat,
                                                        backup::BackupTasks& tasks,
                                                        const backupdest::RemoteConns& conns);
// Saves t, keeping the stored task's creation and last-run fields; the error text or empty.
std::string commitTask(model::BackupTask t, backup::BackupTasks& tasks);

// "Daily 02:00", "Sunday 03:00", "Hourly at :15", "Monthly day 1 03:00", "Off (manual)".
std::string scheduleLabel(const i18n::Catalog& cat, std::string_view freq, int64_t hour,
                          int64_t minute, int64_t weekday, int64_t dom);
// "Server config", "Whole server + accounts", "PostgreSQL cluster", "All accounts", "2 account(s)".
std::string taskScopeLabel(const i18n::Catalog& cat, const model::BackupTask& t);
BackupTaskRow taskRow(const i18n::Catalog& cat, const model::BackupTask& t);

// YYYY-MM-DD HH:MM in the server's zone; empty for the zero time.
std::string localMinute(const base::Time& t);

}  // namespace panel::server
