/*
 * Answers the antivirus pages, their JSON feed and their form actions through one chain. A request
 * is offered to the feed first, then, if it is a POST, to the scan actions and the administrators'
 * actions; what none of them answers becomes the administrators' page. Each link returns true once
 * it has written a reply, so a new branch must either reply and return true or leave the response
 * untouched. Administrators see every scan, other users only those whose owner they are. Long work
 * is handed to jobs, and schedule rows are built in one place for both the HTML and the JSON the
 * script compares with it.
 */
#include "internal/server/security/antivirus_page.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "internal/account/account.h"
#include "internal/base/strings.h"
#include "internal/codec/codec.h"
#include "internal/httpd/mux.h"
#include "internal/server/accounts/account_pick.h"
#include "internal/server/jobreply.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"

namespace panel::server {
namespace {

// The one lane that startJob uses, so install, signature update and settings apply all share it.
constexpr std::string_view kLane = "av";
// Shown in the settings form when the stored limit is below 1; it is not written to the
// configuration here.
constexpr int64_t kDefaultMaxFileMB = 25;

// Returns a copy of its own, so the result does not depend on how long the text passed in lives.
std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A whole number as the forms send it: blank, invalid or negative text counts as 0.
int64_t formInt(std::string_view text) {
  // from_chars does not skip leading white space, so " 25" would be refused without this trim.
  text = base::TrimSpace(text);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end check refuses trailing text: "12abc" stops at the "a" and gives 0, not 12. A number
  // too large for 64 bits sets ec and gives 0 as well, and so does "+5", since from_chars takes no
  // plus sign.
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return 0;
  return n;
}

// The plain success reply of the actions that have nothing else to send back.
void writeOK(httpd::ResponseWriter& w) { writeJSON(w, std::map<std::string, bool>{{"ok", true}}); }
// No error status is set: a refusal arrives as an ordinary 200 reply, so callers must look for the
// "error" member and not at the status.
void writeErr(httpd::ResponseWriter& w, const std::string& text) {
  writeJSON(w, std::map<std::string, std::string>{{"error", text}});
}

// 2026-03-07 03:00 UTC
std::string utcMinute(const base::Time& t) { return t.UTC().Wall() + " UTC"; }

// 7 Mar 2026 09:05
std::string scanDate(const base::Time& t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Months count from 1, the table from 0. Adding 11 modulo 12 steps back by one without going
  // negative: March is (3 + 11) % 12 = 2, January is 12 % 12 = 0.
  auto c = t.UTC().ToCivil();
  return fmt::format("{} {} {} {:02}:{:02}", c.day, kMonths[(c.month + 11) % 12], c.year, c.hour,
                     c.minute);
}

// Turns the stored numbers into one translated phrase. A frequency other than the four tested
// below, blank included, reads as off.
std::string scheduleLabel(const model::BackupSchedule& s, const i18n::Catalog& cat) {
  std::string time = fmt::format("{:02}:{:02}", s.Hour, s.Minute);
  if (s.Freq == "hourly")
    return cat.T("av.freq.hourly_at", {"minute", fmt::format("{:02}", s.Minute)});
  if (s.Freq == "daily") return cat.T("av.freq.daily_at", {"time", time});
  if (s.Freq == "weekly") {
    // The remainder of a negative number is negative in C++, so 7 is added and the remainder taken
    // again to keep the key within 0 to 6: -1 gives 6, 7 gives 0 and 9 gives 2.
    std::string day = cat.T("av.day." + std::to_string(((s.Weekday % 7) + 7) % 7));
    return cat.T("av.freq.weekly_at", {"day", day, "time", time});
  }
  if (s.Freq == "monthly") {
    // Held to 1 to 28, days that every month has: a blank form field, stored as 0, reads as 1, and
    // 31 reads as 28.
    std::string dom = std::to_string(std::clamp<int64_t>(s.Dom, 1, 28));
    return cat.T("av.freq.monthly_at", {"dom", dom, "time", time});
  }
  return cat.T("av.freq.off");
}

// A schedule row as the page's script reads it.
struct SchedJSON {
  // Carries the stored values, such as Freq and Hour, beside the finished texts, such as Schedule
  // and NextRun, so a reader of the row has to parse no label.
  std::string ID, Name, Target, User, Freq;
  bool Enabled = false;
  std::vector<std::string> Paths;
  int64_t Hour = 0, Minute = 0, Weekday = 0, Dom = 0;
  std::string TargetLabel, Schedule, NextRun, LastRun, LastResult, LastResultKind;

  // Hands each member to the visitor together with the name it has in JSON. A member added to the
  // struct has to be listed here too, or it does not reach the script.
  template <class V>
  void fields(V& v) {
    v("ID", ID, "ID", {.json = "id"});
    v("Name", Name, "Name", {.json = "name"});
    v("Enabled", Enabled, "Enabled", {.json = "enabled"});
    v("Target", Target, "Target", {.json = "target"});
    v("User", User, "User", {.json = "user"});
    v("Paths", Paths, "Paths", {.json = "paths"});
    v("Freq", Freq, "Freq", {.json = "freq"});
    v("Hour", Hour, "Hour", {.json = "hour"});
    v("Minute", Minute, "Minute", {.json = "minute"});
    v("Weekday", Weekday, "Weekday", {.json = "weekday"});
    v("Dom", Dom, "Dom", {.json = "dom"});
    v("TargetLabel", TargetLabel, "TargetLabel", {.json = "targetLabel"});
    v("Schedule", Schedule, "Schedule", {.json = "schedule"});
    v("NextRun", NextRun, "NextRun", {.json = "nextRun"});
    v("LastRun", LastRun, "LastRun", {.json = "lastRun"});
    v("LastResult", LastResult, "LastResult", {.json = "lastResult"});
    v("LastResultKind", LastResultKind, "LastResultKind", {.json = "lastResultKind"});
  }
};

// Serves both the polled feed and the copy embedded in the page. Both must go through here: the
// script compares the two and reloads the page when they differ.
std::vector<SchedJSON> schedJSON(const std::vector<AVScheduleRow>& rows) {
  std::vector<SchedJSON> out;
  for (const AVScheduleRow& r : rows) {
    const model::AVScanSchedule& s = r.Sched;
    // Designated initialisers must follow the order in which SchedJSON declares its members, so
    // reordering the struct means reordering this list.
    out.push_back({.ID = s.ID,
                   .Name = s.Name,
                   .Target = s.Target,
                   .User = s.User,
                   .Freq = s.Schedule.Freq,
                   .Enabled = s.Enabled,
                   .Paths = s.Paths,
                   .Hour = s.Schedule.Hour,
                   .Minute = s.Schedule.Minute,
                   .Weekday = s.Schedule.Weekday,
                   .Dom = s.Schedule.Dom,
                   .TargetLabel = r.TargetLabel,
                   .Schedule = r.Schedule,
                   .NextRun = r.NextRun,
                   .LastRun = r.LastRun,
                   .LastResult = r.LastResult,
                   .LastResultKind = r.LastResultKind});
  }
  return out;
}

// Quarantinable is copied as it stands, so the scans must come from avScanList, which works the
// flag out.
tmpl::Value findingsValue(const std::vector<antivirus::Finding>& fs) {
  tmpl::List out;
  for (const antivirus::Finding& f : fs)
    out.push_back(tmpl::Map{{"File", f.File},
                            {"Threat", f.Threat},
                            {"Quarantined", f.Quarantined},
                            {"Quarantinable", f.Quarantinable}});
  return out;
}

tmpl::Value scanValue(const antivirus::ScanResult& s) {
  // Rounded to the nearest whole per cent by adding half the divisor: 2 of 3 files is (200 + 1) /
  // 3 = 67. A total of 0 gives 0 instead of a division by zero, and the cap holds the bar at 100
  // if more files were scanned than were counted.
  int64_t pct = s.Total > 0 ? std::min<int64_t>(100, (s.Scanned * 100 + s.Total / 2) / s.Total) : 0;
  return tmpl::Map{{"ID", s.ID},
                   {"Path", s.Path},
                   {"Label", s.Label},
                   {"Owner", s.Owner},
                   {"Status", s.Status},
                   {"Err", s.Err},
                   {"Total", s.Total},
                   {"Scanned", s.Scanned},
                   {"Infected", s.Infected},
                   {"Percent", pct},
                   {"Findings", findingsValue(s.Findings)}};
}

// The pill colour of a last-result kind.
std::string resultTone(std::string_view kind) {
  // The kinds are those avSchedLastResult returns. "none" has no test of its own and ends at "off"
  // with everything unknown.
  if (kind == "run") return "updating";
  if (kind == "ok") return "on";
  if (kind == "err" || kind == "bad") return "err";
  return "off";
}

}  // namespace

// --- lists ---------------------------------------------------------------------------------

std::vector<antivirus::ScanResult> AntivirusPage::avScanList(bool archived,
                                                             std::string_view owner) {
  // Administrators pass an empty owner, account users their own name.
  std::vector<antivirus::ScanResult> list = deps.av.listScans(archived, owner);
  for (antivirus::ScanResult& s : list) {
    // The log is dropped so that a list, which the script polls, stays small; a log is fetched by
    // itself through "rawlog".
    s.Log.clear();
    s.LogTruncated = false;
    // Asked of the manager on each read, so the answer fits the file's present state and not the
    // moment of the scan.
    for (antivirus::Finding& f : s.Findings) f.Quarantinable = deps.av.Quarantinable(f.File);
  }
  return list;
}

// Pairs of user name and home. If the accounts cannot be listed the result is empty, and the page
// still renders, only without names to pick.
std::vector<std::pair<std::string, std::string>> AntivirusPage::scanUsers() const {
  std::vector<std::pair<std::string, std::string>> out;
  auto list = deps.accounts.List();
  if (!list) return out;
  // An account record without a home falls back to the usual place: "alice" gives "/home/alice".
  for (const model::Account& a : *list)
    out.emplace_back(a.Username, a.Home.empty() ? "/home/" + a.Username : a.Home);
  return out;
}

std::pair<std::string, std::string> AntivirusPage::avSchedLastResult(
    const model::AVScanSchedule& s, const i18n::Catalog& cat) const {
  // Neither a scan nor a run time is recorded, so the schedule has not run yet.
  if (s.LastScanID.empty() && s.LastRun.IsZero()) return {"—", "none"};
  std::string status = s.LastStatus;
  int64_t found = s.LastFound;
  // The record holds the outcome as last saved, while the scan itself may still be moving. The
  // live state wins as long as the scan can be found; once it is gone, for instance deleted, the
  // saved status and count remain in use.
  if (!s.LastScanID.empty()) {
    if (auto scan = deps.av.ScanState(s.LastScanID)) {
      status = scan->Status;
      found = scan->Infected;
    }
  }
  // Running and failed are tested before the count: a scan that has just begun has 0 findings and
  // would otherwise read as clean.
  if (status == "running") return {cat.T("av.result.running"), "run"};
  if (status == "error") return {cat.T("av.result.error"), "err"};
  if (found <= 0) return {cat.T("av.result.clean"), "ok"};
  return {cat.T("av.result.infected", {"n", std::to_string(found)}), "bad"};
}

std::vector<AVScheduleRow> AntivirusPage::avScheduleRows(const i18n::Catalog& cat) const {
  std::vector<AVScheduleRow> rows;
  for (model::AVScanSchedule& s : deps.scheds.avScanScheds()) {
    AVScheduleRow row;
    // This label stands only for a schedule with exactly one path. The tests below replace it with
    // translated text for an account, for all homes, and for any other number of paths.
    row.TargetLabel = antivirus::Schedules::avSchedTargetLabel(s);
    if (s.Target == "user") row.TargetLabel = cat.T("av.target.user", {"user", s.User});
    if (s.Target == "homes") row.TargetLabel = cat.T("av.target.homes");
    if (s.Target != "user" && s.Target != "homes" && s.Paths.size() != 1)
      row.TargetLabel = cat.T("av.target.paths", {"n", std::to_string(s.Paths.size())});
    row.Schedule = scheduleLabel(s.Schedule, cat);
    // A paused schedule shows a dash even if a next run is still stored in its record.
    row.NextRun = s.Enabled && !s.NextRun.IsZero() ? utcMinute(s.NextRun) : "—";
    row.LastRun = s.LastRun.IsZero() ? cat.T("av.last.never") : utcMinute(s.LastRun);
    std::tie(row.LastResult, row.LastResultKind) = avSchedLastResult(s, cat);
    // The move comes last because the labels and the last result above are read from s.
    row.Sched = std::move(s);
    rows.push_back(std::move(row));
  }
  return rows;
}

// --- requests ------------------------------------------------------------------------------

void AntivirusPage::handleScansAPI(httpd::ResponseWriter& w, httpd::Request& r,
                                   const auth::Session& s) {
  // This route is not reached through the section dispatcher, which hands section pages their
  // frame, so the frame is built here before the shared handler takes over.
  handleAntivirus(w, r, deps.kit.appPageFor(&r, s, "jobs", "Antivirus scans"));
}

void AntivirusPage::handleAntivirus(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  auto cat = i18n::For(page.Lang);
  // The feed is asked whatever the method, so a POST whose query carries a feed key gets the
  // feed's reply and its action is not run.
  if (feed(w, r, page, *cat)) return;
  if (r.Method == "POST") {
    // This order matters: adminAction refuses every action of an account user, so the actions
    // users may take on their own scans must be tried before it.
    if (scanAction(w, r, page, *cat)) return;
    if (adminAction(w, r, page, *cat)) return;
  }
  // Only reads by account users get this far, since adminAction has already answered their POSTs
  // with 403.
  if (!page.IsAdmin) return httpd::Redirect(w, r, "/app/dashboard", 303);
  renderPage(w, r, std::move(page), *cat);
}

// Answers the query keys in a fixed order, and the first one present decides. It returns false,
// with nothing written, when no key asks for data.
bool AntivirusPage::feed(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page,
                         const i18n::Catalog& cat) {
  httpd::Values q = r.URL.Query();
  std::string owner = page.IsAdmin ? "" : page.User;
  auto visible = [&](const antivirus::ScanResult& s) {
    return page.IsAdmin || s.Owner == page.User;
  };
  if (q.Has("scan")) {
    auto s = deps.av.ScanState(q.Get("scan"));
    // An unknown scan and another user's scan get the same reply, so the answer does not reveal
    // that the other scan exists.
    if (!s || !visible(*s)) {
      writeJSONText(w, 0, "null");
      return true;
    }
    // The script repeats this request to follow progress, so the log is left out here as in the
    // lists.
    s->Log.clear();
    s->LogTruncated = false;
    for (antivirus::Finding& f : s->Findings) f.Quarantinable = deps.av.Quarantinable(f.File);
    writeJSON(w, *s);
    return true;
  }
  if (q.Has("rawlog")) {
    auto s = deps.av.ScanState(q.Get("rawlog"));
    if (!s || !visible(*s)) {
      writeJSONText(w, 0, R"({"log":[]})");
      return true;
    }
    // An existing scan without log lines answers null, while a scan the user may not see answers
    // an empty array.
    std::string log = s->Log.empty() ? "null" : codec::EncodeJSON(s->Log);
    // The doubled braces are fmt's escape for literal ones. The status goes through the encoder to
    // get its quotes and escapes.
    writeJSONText(w, 0,
                  fmt::format(R"({{"log":{},"truncated":{},"status":{}}})", log,
                              s->LogTruncated ? "true" : "false", codec::EncodeJSON(s->Status)));
    return true;
  }
  // Only the value 1 asks for a list: "scans=2" matches nothing here and ends at the page.
  for (const char* key : {"scans", "archived"}) {
    if (q.Has(key) && q.Get(key) == "1") {
      auto list = avScanList(std::string_view(key) == "archived", owner);
      // An empty list is sent as null, unlike the schedules below, whose empty list is "[]";
      // scripts have to accept both.
      writeJSONText(w, 0, list.empty() ? "null" : codec::EncodeJSON(list));
      return true;
    }
  }
  if (q.Has("scheds") && q.Get("scheds") == "1") {
    if (!page.IsAdmin) {
      writeJSONText(w, 0, "[]");
    } else {
      writeJSON(w, schedJSON(avScheduleRows(cat)));
    }
    return true;
  }
  if (q.Has("view") && q.Get("view") == "scanlog") {
    if (!page.IsAdmin) {
      httpd::Redirect(w, r, "/app/jobs?tab=avscans", 303);
    } else {
      // renderScanLog takes the page by value, so it fills in a copy and the caller's frame stays
      // as it was.
      renderScanLog(w, page, cat);
    }
    return true;
  }
  return false;
}

bool AntivirusPage::scanAction(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page,
                               const i18n::Catalog& cat) {
  std::string action = r.PostFormValue("action");
  static const std::vector<std::string> kActions = {"stop_scan", "delete_scan", "archive_scan",
                                                    "quarantine_finding", "restore_finding"};
  // A name outside the list is left for adminAction, with no reply written yet.
  if (std::find(kActions.begin(), kActions.end(), action) == kActions.end()) return false;
  std::string id = trimmed(r.PostFormValue("id"));
  auto s = id.empty() ? std::nullopt : deps.av.ScanState(id);
  // A blank ID, an unknown scan and another user's scan all end in the same "not found". This
  // ownership check stands before every action below, so a new scan action belongs after it.
  if (!s || (!page.IsAdmin && s->Owner != page.User)) {
    writeErr(w, cat.T("av.err.not_found"));
    return true;
  }
  // At most one of these tests matches; the three simple actions then share the ok reply at the
  // end.
  if (action == "stop_scan") deps.av.StopScan(id);
  if (action == "delete_scan") deps.av.DeleteScan(id);
  if (action == "archive_scan") deps.av.ArchiveScan(id);
  if (action == "quarantine_finding" || action == "restore_finding") {
    // Not trimmed like the other fields, because a file name may itself begin or end with a space.
    std::string file = r.PostFormValue("file");
    auto done = action == "quarantine_finding" ? deps.av.QuarantineFinding(id, file)
                                               : deps.av.RestoreFinding(id, file);
    // The manager can refuse, for example when the file has already been moved to quarantine, and
    // its message goes to the user as it is.
    if (!done) {
      writeErr(w, done.error().message());
      return true;
    }
  }
  writeOK(w);
  return true;
}

bool AntivirusPage::adminAction(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page,
                                const i18n::Catalog& cat) {
  std::string action = r.PostFormValue("action");
  static const std::vector<std::string> kActions = {"sched_run",    "sched_save",  "sched_delete",
                                                    "sched_toggle", "save",        "scan",
                                                    "install",      "update-sigs", "clear_scans"};
  bool known = std::find(kActions.begin(), kActions.end(), action) != kActions.end();
  // Administrators' actions: an account user is refused whatever it names.
  if (!page.IsAdmin) {
    httpd::Error(w, "forbidden", 403);
    return true;
  }
  // An administrator's unknown action is no error: handleAntivirus goes on to show the page.
  if (!known) return false;
  // schedAction takes whatever it does not recognise for a save, so it relies on the list above
  // letting only its four names through.
  if (action.starts_with("sched_")) return schedAction(w, r, action, cat);
  if (action == "save") {
    avSaveAction(w, r);
    return true;
  }
  if (action == "scan") {
    std::string label = trimmed(r.PostFormValue("owner"));
    std::string path = trimmed(r.PostFormValue("path"));
    if (!label.empty()) {
      // If the names cannot be read the list is empty, and the account is refused as unknown
      // instead of being scanned unchecked.
      auto accounts = deps.accounts.Names().value_or(std::vector<std::string>{});
      if (auto unknown = unknownOwner(accounts, label, cat)) {
        writeErr(w, *unknown);
        return true;
      }
      // The account's home is the path left empty.
      if (path.empty()) path = deps.accounts.OwnerHome(label);
    }
    // Done after the account branch, so that the substitute text is not looked up as an account
    // name.
    if (label.empty()) label = cat.T("av.scan.custom_path");
    auto scan = deps.av.StartScan(path, label, "");
    if (!scan) {
      writeErr(w, scan.error().message());
    } else {
      writeJSON(w, *scan);
    }
    return true;
  }
  // The jobs below capture the manager and not the page object, so they do not need the page or
  // this request to live on; the manager has to outlast them.
  antivirus::Manager& av = deps.av;
  if (action == "install") {
    startJob(w, r, "Install antivirus", [&av](job::Job& log) { return av.Install(log); });
    return true;
  }
  if (action == "update-sigs") {
    startJob(w, r, "Update signatures", [&av](job::Job& log) { return av.UpdateSignatures(log); });
    return true;
  }
  // Only "clear_scans" is left at this point, as the list above has refused other names.
  deps.av.ClearArchived("");
  writeOK(w);
  return true;
}

void AntivirusPage::avSaveAction(httpd::ResponseWriter& w, httpd::Request& r) {
  // A browser leaves an unticked box out of the form, so an absent field means off. Each save
  // therefore sets every switch, and a caller that sends only "realtime" turns the others off.
  auto on = [&](std::string_view f) { return r.PostFormValue(f) == "on"; };
  bool mailScan = on("mail_scan");
  int64_t maxMB = formInt(r.PostFormValue("max_file_mb"));
  (void)deps.cfg.Update([&](config::Config& c) {
    c.Antivirus.MailScan = mailScan;
    c.Antivirus.SaneSecurity = on("sane_security");
    c.Antivirus.RFXN = on("rfxn");
    c.Antivirus.Realtime = on("realtime");
    c.Antivirus.Quarantine = on("quarantine");
    c.Antivirus.QuarantineDir = trimmed(r.PostFormValue("quarantine_dir"));
    c.Antivirus.Excludes = trimmed(r.PostFormValue("excludes"));
    // A blank or invalid limit arrives as 0 and leaves the stored one in place.
    if (maxMB > 0) c.Antivirus.MaxFileMB = maxMB;
    // Written in the same update as MailScan, so the mail and antivirus settings cannot disagree.
    c.Mail.ClamAV = mailScan;
  });
  antivirus::Manager& av = deps.av;
  // Mail scanning reaches the mail server only where the panel runs one: on any other host the
  // mail stack's apply would write Dovecot's and Exim's configuration from nothing.
  auto mail = deps.cfg.Get()->Mail.Installed ? deps.mailApplyAntivirus : nullptr;
  // The hook is captured by value because the job can outlive this call. It may be empty, either
  // for lack of a mail server or because none was given, hence the test before it is called.
  startJob(w, r, "Apply antivirus", [&av, mail](job::Job& log) -> base::Result<void> {
    TRY(av.Apply(log));
    if (mail) TRY(mail(log));
    return {};
  });
}

bool AntivirusPage::schedAction(httpd::ResponseWriter& w, httpd::Request& r,
                                const std::string& action, const i18n::Catalog& cat) {
  std::string id = trimmed(r.PostFormValue("id"));
  // A blank ID becomes an error here without a look into the store.
  auto load = [&]() {
    return id.empty()
               ? base::Result<model::AVScanSchedule>(base::Err("not found"))
               : state::Load<model::AVScanSchedule>(deps.store, antivirus::kScheduleKind, id);
  };
  // Replies with the ID of the scan it started, which the script can then follow through the
  // feed's "scan" key.
  if (action == "sched_run") {
    auto scan = deps.scheds.startSchedScan(id);
    if (!scan) {
      writeErr(w, scan.error().message());
    } else {
      writeJSON(w, std::map<std::string, std::string>{{"scan", *scan}});
    }
    return true;
  }
  if (action == "sched_delete") {
    // Loading first turns an unknown ID into the translated "not found" instead of leaving the
    // answer to the store's delete.
    if (!load()) {
      writeErr(w, cat.T("av.err.not_found"));
      return true;
    }
    if (auto done = deps.store.Delete(antivirus::kScheduleKind, id); !done) {
      writeErr(w, done.error().message());
      return true;
    }
    writeOK(w);
    return true;
  }
  if (action == "sched_toggle") {
    auto s = load();
    if (!s) {
      writeErr(w, cat.T("av.err.not_found"));
      return true;
    }
    // The whole record is loaded, flipped and saved, so the name, paths and last result stay as
    // they were.
    s->Enabled = !s->Enabled;
    if (auto done = deps.scheds.saveAVScanSched(*s); !done) {
      writeErr(w, done.error().message());
      return true;
    }
    writeOK(w);
    return true;
  }
  // sched_save
  model::AVScanSchedule s;
  // An edit starts from the stored record, so what the form does not carry, such as the last run
  // and its scan, survives the save. An ID without a record is kept as given and goes on to the
  // form check below.
  if (!id.empty()) {
    auto old = load();
    if (old) {
      s = *old;
    } else {
      s.ID = id;
    }
  }
  // An ID names a record file: only the form this system gives out is accepted.
  if (!s.ID.empty() &&
      (s.ID.size() != 12 || s.ID.find_first_not_of("0123456789abcdef") != std::string::npos)) {
    // The form is 12 lower-case hex digits: "0123456789ab" passes, the same text in capitals or
    // one digit shorter does not. A blank ID means a new schedule and skips the check.
    writeErr(w, cat.T("av.err.not_found"));
    return true;
  }
  s.Name = trimmed(r.PostFormValue("name"));
  std::string enabled = r.PostFormValue("enabled");
  s.Enabled = enabled == "on" || enabled == "true" || enabled == "1";
  std::string target = r.PostFormValue("target");
  // Any unexpected target counts as a list of paths, so the stored value is one of three.
  s.Target = target == "homes" || target == "user" ? target : "paths";
  s.User = trimmed(r.PostFormValue("user"));
  // On an edit s still holds the old paths, and the loop below only appends.
  s.Paths.clear();
  std::string paths = r.PostFormValue("paths");
  // One path per line, blank lines dropped. For "/a\n\n/b", 6 characters long, the line starts are
  // 0, 3 and 4; the last line has no newline, so its end is clamped to 6 and at becomes 7, which
  // ends the loop.
  for (size_t at = 0; at <= paths.size();) {
    size_t nl = std::min(paths.find('\n', at), paths.size());
    if (std::string p = trimmed(std::string_view(paths).substr(at, nl - at)); !p.empty())
      s.Paths.push_back(p);
    at = nl + 1;
  }
  s.Schedule.Freq = r.PostFormValue("freq");
  s.Schedule.Hour = formInt(r.PostFormValue("hour"));
  s.Schedule.Minute = formInt(r.PostFormValue("minute"));
  s.Schedule.Weekday = formInt(r.PostFormValue("weekday"));
  s.Schedule.Dom = formInt(r.PostFormValue("dom"));
  if (s.Name.empty()) {
    writeErr(w, cat.T("av.err.name_required"));
    return true;
  }
  if (s.Target == "user") {
    // As for a single scan, unreadable account names leave an empty list and the schedule is
    // refused.
    auto accounts = deps.accounts.Names().value_or(std::vector<std::string>{});
    if (auto unknown = unknownOwner(accounts, s.User, cat)) {
      writeErr(w, *unknown);
      return true;
    }
  }
  // Asks for the directories the target comes down to, which catches a list of nothing but blank
  // lines before it is saved.
  if (deps.scheds.avSchedPaths(s).empty()) {
    writeErr(w, cat.T("av.err.no_path"));
    return true;
  }
  if (auto done = deps.scheds.saveAVScanSched(s); !done) {
    writeErr(w, done.error().message());
    return true;
  }
  // A new schedule has no ID until the save has given it one, so the reply has to come after it.
  writeJSON(w, std::map<std::string, std::string>{{"id", s.ID}});
  return true;
}

// Hands the work to the job manager and replies at once. The link it passes leads back to this
// page with "job" set, which renderPage reads to show the job.
void AntivirusPage::startJob(httpd::ResponseWriter& w, httpd::Request& r, const std::string& title,
                             job::Work work) {
  auto j = deps.jobs.StartRef(title, kLane, std::move(work));
  jobResponse(w, r, j->ID, "/app/mailav?job=" + j->ID);
}

// --- pages ---------------------------------------------------------------------------------

void AntivirusPage::renderPage(httpd::ResponseWriter& w, httpd::Request& r, web::Page page,
                               const i18n::Catalog& cat) {
  // Taken once, so all the settings on the page come from the same state of the configuration.
  auto c = deps.cfg.Get();
  antivirus::Status st = deps.av.Status();
  tmpl::List users;
  // Past the pickers' limit both pickers are search fields: the page then sends no homes.
  tmpl::List userNames;
  std::vector<std::pair<std::string, std::string>> homes = scanUsers();
  bool manyUsers = homes.size() > kPickSelectMax;
  if (!manyUsers) {
    for (const auto& [name, home] : homes) {
      userNames.push_back(name);
      users.push_back(tmpl::Map{{"Name", name}, {"Home", home}});
    }
  }
  tmpl::List scans;
  for (const antivirus::ScanResult& s : avScanList(false, "")) scans.push_back(scanValue(s));
  // Built once and used twice, for the table and for the embedded JSON, so the two cannot differ
  // within a page.
  std::vector<AVScheduleRow> rows = avScheduleRows(cat);
  tmpl::List schedRows;
  for (const AVScheduleRow& row : rows)
    schedRows.push_back(tmpl::Map{{"ID", row.Sched.ID},
                                  {"Name", row.Sched.Name},
                                  {"Enabled", row.Sched.Enabled},
                                  {"TargetLabel", row.TargetLabel},
                                  {"Schedule", row.Schedule},
                                  {"NextRun", row.NextRun},
                                  {"LastRun", row.LastRun},
                                  {"LastResult", row.LastResult},
                                  {"LastResultKind", row.LastResultKind},
                                  {"Tone", resultTone(row.LastResultKind)}});
  std::string jobID, jobTitle;
  std::string wanted = trimmed(r.URL.Query().Get("job"));
  // A job that is no longer known leaves both texts empty, and the page opens without one.
  if (auto j = wanted.empty() ? nullptr : deps.jobs.Get(wanted)) {
    jobID = j->ID;
    jobTitle = j->Title;
  }
  std::string tab = trimmed(r.URL.Query().Get("tab"));
  static const std::vector<std::string> kTabs = {"engine",   "signatures", "mail",
                                                 "settings", "scan",       "schedule"};
  // A missing or unknown tab opens the engine tab.
  if (std::find(kTabs.begin(), kTabs.end(), tab) == kTabs.end()) tab = "engine";
  page.Title = cat.T("av.title");
  // QuarantineDir is the folder the manager reports, QuarantineSet the setting as it was saved,
  // which may be blank. The schedule JSON is passed as script text so that it stays the same,
  // character for character, as the feed's reply.
  page.Body = tmpl::Map{
      {"Installed", st.Installed},
      {"Running", st.Running},
      {"DBVersion", st.DBVersion},
      {"DBDate", st.DBDate},
      {"SigCount", st.SigCount},
      {"Signatures", st.Signatures},
      {"LastUpdateAt", st.LastUpdate.At},
      {"LastUpdateError", st.LastUpdate.Error},
      {"RealtimeState", st.RealtimeState},
      {"MailInstalled", c->Mail.Installed},
      {"MailScan", c->Antivirus.MailScan},
      {"SaneSecurity", c->Antivirus.SaneSecurity},
      {"Rfxn", c->Antivirus.RFXN},
      {"Realtime", c->Antivirus.Realtime},
      {"Quarantine", c->Antivirus.Quarantine},
      {"QuarantineDir", deps.av.QuarantineDir()},
      {"QuarantineSet", c->Antivirus.QuarantineDir},
      {"MaxFileMB", c->Antivirus.MaxFileMB < 1 ? kDefaultMaxFileMB : c->Antivirus.MaxFileMB},
      {"Excludes", c->Antivirus.Excludes},
      {"ScanUsers", std::move(users)},
      {"ScanUserNames", std::move(userNames)},
      {"ScanUsersMany", manyUsers},
      {"Scans", std::move(scans)},
      {"Schedules", std::move(schedRows)},
      {"SchedulesJSON", tmpl::Value::JS(codec::EncodeJSON(schedJSON(rows)))},
      {"Tab", tab},
      {"JobID", jobID},
      {"JobTitle", jobTitle}};
  deps.kit.render(w, "antivirus", page);
}

void AntivirusPage::renderScanLog(httpd::ResponseWriter& w, web::Page page,
                                  const i18n::Catalog& cat) {
  tmpl::List rows;
  for (const antivirus::ScanResult& s : avScanList(true, "")) {
    std::string result;
    // How the scan ended is tested before its count, so a stopped scan reads as stopped even if it
    // had found something.
    if (s.Status == "error") {
      result = cat.T("scl.result.error");
    } else if (s.Status == "stopped") {
      result = cat.T("scl.result.stopped");
    } else if (s.Infected == 0) {
      result = cat.T("scl.result.clean");
    } else if (s.Infected == 1) {
      result = cat.T("scl.result.threat_one");
    } else {
      result = cat.T("scl.result.threats", {"n", std::to_string(s.Infected)});
    }
    // Only a scan that ran to its end without findings is shown as good; one stopped early with 0
    // findings is not, since part of its files went unread.
    std::string tone = s.Status == "done" && s.Infected == 0 ? "on" : "err";
    rows.push_back(tmpl::Map{{"ID", s.ID},
                             {"Date", scanDate(s.Started)},
                             {"Path", s.Path},
                             {"Files", s.Scanned},
                             {"Infected", s.Infected},
                             {"Result", result},
                             {"Tone", tone},
                             {"Findings", findingsValue(s.Findings)}});
  }
  page.Title = cat.T("scl.title");
  page.Body = tmpl::Map{{"Scans", std::move(rows)}};
  deps.kit.render(w, "scanlog", page);
}

}  // namespace panel::server
