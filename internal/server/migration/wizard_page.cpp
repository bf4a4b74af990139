// The migration wizard's part of the administrator's migration page: the model of a saved
// connection's wizard as template data, and the wizard's form actions.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/strings.h"
#include "internal/httpd/mux.h"
#include "internal/i18n/i18n.h"
#include "internal/server/jobreply.h"
#include "internal/server/migration/migrate.h"
#include "internal/server/migration/migration_values.h"
#include "internal/server/page_kit.h"

namespace panel::server {
namespace {

// The four save actions take the connection id and the answers from a posted form, hand them to
// deps.wizard and reply with a 303 to a wizard step, so the browser fetches that step with a GET
// and a reload posts nothing twice. The launch answers through jobResponseURL instead, or leaves
// the page to its caller when some accounts did not start. In the other direction, wizardValue
// turns the MigrateWizard struct into nested template maps, whose keys are the names the template
// reads. No answers are kept here between requests: they go through deps.wizard.
tmpl::List wizTextList(const std::vector<std::string>& v) { return tmpl::List(v.begin(), v.end()); }

// Builds the choices of one question. An option marked AdminOnly is left out for anyone else, so
// when chosen names such an option, or none of the list, no entry is Selected.
tmpl::Value wizOptions(const std::vector<migration::ResolutionOption>& opts, bool admin,
                       std::string_view chosen) {
  tmpl::List out;
  for (const migration::ResolutionOption& o : opts) {
    if (o.AdminOnly && !admin) continue;
    out.push_back(
        tmpl::Map{{"Value", o.Value}, {"Label", o.Label}, {"Selected", o.Value == chosen}});
  }
  return out;
}

// Serves both this server and the source in wizardValue, so the two maps have the same keys and
// can be shown side by side.
tmpl::Value wizServerValue(const migration::MigrateServerInfo& s) {
  return tmpl::Map{{"Hostname", s.Hostname},   {"PanelVersion", s.PanelVersion},
                   {"WebStack", s.WebStack},   {"DBEngine", s.DBEngine},
                   {"PGEngine", s.PGEngine},   {"MailStack", s.MailStack},
                   {"DNSEngine", s.DNSEngine}, {"PHP", wizTextList(s.PHP)}};
}

// conn and value are escaped, so an "&" in either becomes %26 and cannot start another parameter.
// param goes in as it is and must be a plain literal, such as "step" or "flash".
std::string wizURL(std::string_view conn, std::string_view param, std::string_view value) {
  return fmt::format("/app/migrate?conn={}&{}={}", httpd::QueryEscape(conn), param,
                     httpd::QueryEscape(value));
}

// A browser leaves an unticked box out of the post, so a missing field reads as false, as does any
// value other than "1".
bool wizCheckbox(httpd::Request& r, std::string_view name) { return r.PostFormValue(name) == "1"; }

std::string wizConn(httpd::Request& r) {
  return std::string(base::TrimSpace(r.PostFormValue("conn")));
}

// The posted step when it is one, else the first.
std::string wizNext(httpd::Request& r) {
  std::string next = r.PostFormValue("next");
  // The result ends up in a redirect, so only a key from kWizardSteps passes: next=review is kept,
  // while a missing or unlisted step leads to select.
  for (std::string_view k : migration::kWizardSteps)
    if (k == next) return next;
  return "select";
}

}  // namespace

// The accounts ticked in the select step, one "sel" field for each. Names are trimmed and blank
// ones dropped, but order and duplicates stay: " alice ", "" and "carol" give alice, carol.
// Without a "sel" field the list is empty.
std::vector<std::string> wizSelected(httpd::Request& r) {
  (void)r.ParseForm();
  std::vector<std::string> selected;
  if (const std::vector<std::string>* sel = r.PostForm.Find("sel"))
    for (const std::string& s : *sel)
      if (!base::TrimSpace(s).empty()) selected.emplace_back(base::TrimSpace(s));
  return selected;
}

// All five answers are read on every call, so a form that omits a box says no to it: a post of
// method=archive alone gives verify, suspend, dns and override as false.
migration::Wizard::TransferChoice wizTransferChoice(httpd::Request& r) {
  return {.method = r.PostFormValue("method"),
          .verify = wizCheckbox(r, "verify"),
          .suspend = wizCheckbox(r, "suspend"),
          .dns = wizCheckbox(r, "dns"),
          .override = wizCheckbox(r, "override")};
}

// Lists keep the order they have in w, and an empty one still gets its key. The braces in
// int64_t{...} make the compiler reject a count type that could lose its value in the conversion.
tmpl::Value wizardValue(const migration::MigrateWizard& w) {
  tmpl::List steps, rows, work, bulk, prereqs, review;
  for (const migration::MigrateStep& s : w.Steps)
    steps.push_back(tmpl::Map{{"Key", s.Key},
                              {"Label", s.Label},
                              {"Num", int64_t{s.Num}},
                              {"Active", s.Active},
                              {"Done", s.Done},
                              {"Enabled", s.Enabled}});
  for (const migration::MigrateAssessRow& a : w.Rows)
    rows.push_back(tmpl::Map{{"Username", a.Username},
                             {"Plan", a.Plan},
                             {"DiskMB", a.DiskMB},
                             {"Sites", a.Sites},
                             {"Mailboxes", a.Mailboxes},
                             {"Databases", a.Databases},
                             {"PGDatabases", a.PGDatabases},
                             {"Zones", a.Zones},
                             {"Jailed", a.Jailed},
                             {"Selected", a.Selected},
                             {"Verdict", a.Verdict},
                             {"Blocks", a.Blocks},
                             {"Warns", a.Warns}});
  // Each account's stacks are collected in a list of their own, made anew for each row, because
  // the list is moved into the row's map.
  for (const migration::MigrateWorkRow& row : w.Work) {
    tmpl::List stacks;
    for (const migration::MigrateStack& s : row.Stacks)
      stacks.push_back(tmpl::Map{{"Key", s.Key},
                                 {"Icon", s.Icon},
                                 {"Label", s.Label},
                                 {"Status", s.Status},
                                 {"Note", s.Note}});
    work.push_back(tmpl::Map{{"Username", row.Username},
                             {"Target", row.Target},
                             {"Verdict", row.Verdict},
                             {"Stacks", std::move(stacks)}});
  }
  // Chosen is passed beside the options too, so the answer is still in the data when wizOptions
  // has left out an administrator's option. Override is a number here, unlike the yes or no of the
  // same name for the whole wizard.
  for (const migration::MigrateBulkDecision& b : w.Bulk)
    bulk.push_back(tmpl::Map{{"Key", b.Key},
                             {"Label", b.Label},
                             {"Detail", b.Detail},
                             {"Count", int64_t{b.Count}},
                             {"Options", wizOptions(b.Options, w.IsAdmin, b.Chosen)},
                             {"Chosen", b.Chosen},
                             {"Override", int64_t{b.Override}}});
  for (const migration::MigratePrereq& p : w.Prereqs)
    prereqs.push_back(tmpl::Map{{"Key", p.Key},
                                {"Label", p.Label},
                                {"Detail", p.Detail},
                                {"Options", wizOptions(p.Options, w.IsAdmin, p.Chosen)}});
  for (const migration::MigrateReviewRow& row : w.Review)
    review.push_back(tmpl::Map{{"Username", row.Username},
                               {"Target", row.Target},
                               {"Summary", row.Summary},
                               {"Verdict", row.Verdict},
                               {"RemapSites", wizTextList(row.RemapSites)}});
  return tmpl::Map{{"ConnID", w.ConnID},
                   {"ConnLabel", w.ConnLabel},
                   {"IsAdmin", w.IsAdmin},
                   {"Whoami", tmpl::Map{{"PanelVersion", w.Whoami.PanelVersion},
                                        {"User", w.Whoami.User},
                                        {"Role", w.Whoami.Role},
                                        {"Access", w.Whoami.Access}}},
                   {"Step", w.Step},
                   {"Steps", std::move(steps)},
                   {"Local", wizServerValue(w.Local)},
                   {"Server", wizServerValue(w.Server)},
                   {"Divergences", migDivergencesValue(w.Divergences)},
                   {"LocalAccounts", wizTextList(w.LocalAccounts)},
                   {"Rows", std::move(rows)},
                   {"Total", int64_t{w.Total}},
                   {"Selected", int64_t{w.Selected}},
                   {"Ready", int64_t{w.Ready}},
                   {"Decide", int64_t{w.Decide}},
                   {"Blocked", int64_t{w.Blocked}},
                   {"Unassessed", int64_t{w.Unassessed}},
                   {"Work", std::move(work)},
                   {"Bulk", std::move(bulk)},
                   {"Prereqs", std::move(prereqs)},
                   {"Review", std::move(review)},
                   {"Blockers", int64_t{w.Blockers}},
                   {"CanReview", w.CanReview},
                   {"Method", w.Method},
                   {"Verify", w.Verify},
                   {"Suspend", w.Suspend},
                   {"DNS", w.DNS},
                   {"Override", w.Override},
                   {"Err", w.Err}};
}

// The next step is the one wizAssessApply returns, not a posted "next" as in the two saves below,
// so the assessment has to finish before the redirect can be written.
void MigratePage::wizAssess(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page) {
  std::string conn = wizConn(r);
  std::string next = deps.wizard->wizAssessApply(page.User, conn, page.IsAdmin, wizSelected(r));
  httpd::Redirect(w, r, wizURL(conn, "step", next), 303);
}

// The "prq." prefix separates these answers from the form's other fields:
// prq.dbengine=install:mariadb is the answer install:mariadb to dbengine.
void MigratePage::wizSavePrereqs(httpd::ResponseWriter& w, httpd::Request& r,
                                 const web::Page& page) {
  std::string conn = wizConn(r);
  deps.wizard->wizSavePrereqsApply(page.User, conn, page.IsAdmin, readResPrefixed(r, "prq."));
  httpd::Redirect(w, r, wizURL(conn, "step", wizNext(r)), 303);
}

// Saves the answers meant for all accounts ("def.") together with the transfer choice. Since
// unticked boxes read as false, a form posting here has to carry every box that should stay on.
void MigratePage::wizSaveDecisions(httpd::ResponseWriter& w, httpd::Request& r,
                                   const web::Page& page) {
  std::string conn = wizConn(r);
  deps.wizard->wizSaveDecisionsApply(page.User, conn, page.IsAdmin, readResPrefixed(r, "def."),
                                     wizTransferChoice(r));
  httpd::Redirect(w, r, wizURL(conn, "step", wizNext(r)), 303);
}

// Saves one account's own answers ("ov.", as in ov.target=alice2) and goes back to configure
// whatever "next" says, since that step holds the accounts' details.
void MigratePage::wizAccountSave(httpd::ResponseWriter& w, httpd::Request& r,
                                 const web::Page& page) {
  std::string conn = wizConn(r);
  deps.wizard->wizAccountApply(page.User, conn, page.IsAdmin, r.PostFormValue("account"),
                               readResPrefixed(r, "ov."));
  httpd::Redirect(w, r, wizURL(conn, "step", "configure"), 303);
}

// Returns true when the reply is already written, and the caller must then write nothing more.
// False means that v has been filled with the messages and the review, and the caller still has to
// render the page.
bool MigratePage::wizLaunch(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page,
                            MigrateView& v) {
  std::string conn = wizConn(r);
  std::vector<std::string> remap;
  // The values are passed on as posted, each pairing an account with a site, as in
  // "alice|alice.example"; they are not split or checked here.
  if (const std::vector<std::string>* vals = r.PostForm.Find("remap")) remap = *vals;
  auto launched = deps.wizard->wizLaunch(page.User, conn, wizCheckbox(r, "suspend"), remap);
  // The launch as a whole was refused, so there is no job to follow: the job id is empty and the
  // URL leads back to the review.
  if (!launched) {
    jobResponseURL(w, r, "", wizURL(conn, "step", "review"));
    return true;
  }
  if (launched->failed.empty()) {
    // "started" only when a run did; with nothing to launch the review says so.
    std::string url = launched->started.empty() ? wizURL(conn, "step", "review")
                                                : wizURL(conn, "flash", "started");
    // The reply names a job only when exactly one run started. Two started runs give an empty id
    // with the flash=started URL, and none gives an empty id with the review.
    jobResponseURL(w, r, launched->started.size() == 1 ? launched->started.front().job : "", url);
    return true;
  }
  // Some accounts did not start: the review says which and why, with what did start below.
  auto T = i18n::For(page.Lang);
  // Each failure becomes "account — reason", and the parts are joined with "; " into the one
  // message the translation takes as its list.
  std::vector<std::string> parts;
  for (const auto& [account, why] : launched->failed)
    parts.push_back(fmt::format("{} — {}", account, why));
  v.Err = T->T("migw.not_started", {"list", fmt::format("{}", fmt::join(parts, "; "))});
  if (!launched->started.empty()) v.Flash = T->T("mig.flash_started");
  // Built after the launch call, so the review shows the wizard as the attempt left it.
  v.Wizard = deps.wizard->buildWizard(page.User, conn, "review", page.Lang, page.IsAdmin);
  return false;
}

}  // namespace panel::server
