/*
 * Builds and updates the step-by-step view that moves accounts from a connected source panel, with
 * its state held in one stored batch per user and connection. The apply methods load that batch,
 * change the selection or the answers, assess accounts again and save it; buildWizard loads it and
 * fills the view for one step. Manifests come from the source, the analyze callback compares them
 * with this server, and the resulting rows are matched against the batch's answers to decide what
 * still blocks an account. wizLaunch turns the same answers into one launch request per account,
 * then deletes the batch or narrows it to the failures. An account has to be assessed before the
 * later steps or the launch take it up.
 */
#include "internal/migration/wizard.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/i18n/i18n.h"
#include "internal/migration/source.h"

namespace panel::migration {
namespace {

// The server-wide decision categories: prerequisites, not per-account answers.
bool serverWide(std::string_view category) {
  // Rows in these categories are gathered into the shared prerequisites by wizardBulkDecisions and
  // set NeedsPrereq in assessAccount.
  return category == "pg" || category == "dns" || category == "php" || category == "dbengine";
}

// A missing key and a stored empty value both read as empty, so callers cannot tell them apart and
// treat both as no answer.
std::string wizValue(const std::map<std::string, std::string>& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it == m.end() ? std::string() : it->second;
}

// Returns a reference into the batch, or to one shared empty map when the account has no
// overrides. Callers keep it by reference, so the batch must outlive its use.
const std::map<std::string, std::string>& answersOf(const model::MigrationBatch& b,
                                                    std::string_view account) {
  static const std::map<std::string, std::string> kNone;
  auto it = b.Overrides.find(std::string(account));
  return it == b.Overrides.end() ? kNone : it->second;
}

// The first of the texts that is not blank, as it stands; empty when all are.
std::string firstNonBlank(std::initializer_list<std::string> texts) {
  for (const std::string& t : texts)
    if (!base::TrimSpace(t).empty()) return t;
  return "";
}

// A blank "target" override counts as none, and the account then keeps its source name here.
std::string accountTarget(const model::MigrationBatch& b, std::string_view account) {
  return firstNonBlank({wizValue(answersOf(b, account), "target"), std::string(account)});
}

// The answer of the existing-account row when the account's rows have one; none when the
// target is free here.
std::optional<std::string> existingAnswer(const model::MigrationBatch& b, std::string_view account,
                                          const std::vector<MigrateResolution>& rows) {
  // The empty string and nullopt mean different things: empty says the target exists here but
  // nothing was answered, nullopt says there is no such row. existingHeld relies on that
  // difference.
  for (const MigrateResolution& r : rows)
    if (r.Key == kExistingKey) return effectiveDecision(b, account, r.Key, r.Category).value_or("");
  return std::nullopt;
}

// Whether the target is an account here that no settling answer was given for: no override
// lets such an account start.
bool existingHeld(const model::MigrationBatch& b, std::string_view account,
                  const std::vector<MigrateResolution>& rows) {
  auto answer = existingAnswer(b, account, rows);
  return answer && !existingSettled(*answer);
}

bool undecidedBlock(const model::MigrationBatch& b, std::string_view account,
                    const std::vector<MigrateResolution>& rows) {
  // Only rows of level "block" count; an unanswered row of another level does not hold the account
  // back.
  return std::any_of(rows.begin(), rows.end(), [&](const MigrateResolution& r) {
    return r.Level == "block" && !effectiveDecision(b, account, r.Key, r.Category);
  });
}

// The last branch takes any other verdict, "unassessed" included, so the four counters add up to
// the number of calls.
void countVerdict(MigrateWizard& w, std::string_view verdict) {
  if (verdict == "ready")
    w.Ready++;
  else if (verdict == "decide")
    w.Decide++;
  else if (verdict == "blocked")
    w.Blocked++;
  else
    w.Unassessed++;
}

}  // namespace

// Domain conflicts block even with the override, which is why they are tested first. Blocking
// compatibility findings stop the account only without the override, and those keyed "dbengine" or
// "pg" do not count here at all.
bool hardBlock(const restore::RestoreReport& r, bool override) {
  if (!r.DomainConflicts.empty()) return true;
  if (override) return false;
  return std::any_of(r.Compat.begin(), r.Compat.end(), [](const restore::compatFinding& f) {
    return f.level == "block" && f.key != "dbengine" && f.key != "pg";
  });
}

// An unknown current step leaves at on 0, the first step. With the third step current, at is 2:
// steps 1 and 2 are done, 3 is active and 4 is neither. Until some account is assessed, only the
// first step is enabled.
std::vector<MigrateStep> wizardSteps(std::string_view current, bool anyAssessed,
                                     const i18n::Catalog& T) {
  std::vector<MigrateStep> out;
  int at = 0;
  for (int i = 0; i < 4; i++)
    if (kWizardSteps[i] == current) at = i;
  for (int i = 0; i < 4; i++) {
    std::string key(kWizardSteps[i]);
    out.push_back({.Key = key,
                   .Label = T.T("migw.step_" + key),
                   .Num = i + 1,
                   .Active = i == at,
                   .Done = i < at,
                   .Enabled = anyAssessed || i == 0});
  }
  return out;
}

// Gives the names that the later steps and the launch work on: selected, with a finished
// assessment, each once and in sorted order. A name that is selected but not yet assessed is left
// out without an error.
std::vector<std::string> selectedAssessed(const model::MigrationBatch& b) {
  std::vector<std::string> out;
  for (const std::string& name : b.Selected) {
    auto it = b.Assessed.find(name);
    if (it != b.Assessed.end() && it->second.Done &&
        std::find(out.begin(), out.end(), name) == out.end())
      out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Joins the notable choices into one line: with plan "plan:gold", two database rows and no
// database default it reads "plan gold · 2 dbs convert". The modes "recreate" and "newname" are
// not listed.
std::string reviewSummary(const model::MigrationBatch& b, std::string_view account,
                          const std::vector<MigrateResolution>& rows, const i18n::Catalog& T) {
  std::vector<std::string> items;
  std::string plan =
      firstNonBlank({wizValue(answersOf(b, account), "plan"), wizValue(b.Defaults, "plan")});
  if (!plan.empty() && plan != "recreate" && plan != "newname")
    items.push_back("plan " + (plan.starts_with("plan:") ? plan.substr(5) : plan));
  int64_t dbs = std::count_if(rows.begin(), rows.end(),
                              [](const MigrateResolution& r) { return r.Category == "db"; });
  if (dbs > 0)
    items.push_back(fmt::format("{} {}", dbs == 1 ? "1 db" : std::to_string(dbs) + " dbs",
                                firstNonBlank({wizValue(b.Defaults, "db"), "convert"})));
  // These answers are shared by the whole batch, so the same installs appear in every account's
  // summary unless the account is skipped. The key loses its prefix: "php.8.2" answered with
  // "install" reads "install 8.2".
  for (const auto& [key, answer] : b.ServerPrereqs)
    if (answer.starts_with("install"))
      items.push_back("install " + (key.starts_with("php.") ? key.substr(4) : key));
  if (auto existing = existingAnswer(b, account, rows)) {
    std::string target = accountTarget(b, account);
    // A skipped account is not moved, so this text replaces all items gathered so far instead of
    // joining them.
    if (*existing == "skip") return T.T("migw.existing_skipped", {"name", target});
    items.insert(items.begin(), *existing == "merge"
                                    ? T.T("migw.existing_merge", {"name", target})
                                    : T.T("migw.existing_undecided", {"name", target}));
  }
  if (items.empty()) return T.T("migw.no_changes");
  return fmt::format("{}", fmt::join(items, " · "));
}

// Flattens the batch's answers into the decisions for one account. The layers are written from
// general to specific, prerequisites first and the account's own answers last, so the order of the
// blocks decides which answer wins.
Decisions expandBatchAccount(const model::MigrationBatch& b, std::string_view account,
                             const backup::Manifest& m,
                             const std::vector<MigrateResolution>& rows) {
  const auto& ov = answersOf(b, account);
  Decisions out(b.ServerPrereqs.begin(), b.ServerPrereqs.end());
  std::string plan = firstNonBlank({wizValue(ov, "plan"), wizValue(b.Defaults, "plan")});
  // "plan:gold" becomes plan.mode "existing" and plan.name "gold". Any other value, none included,
  // means the plan is recreated.
  if (plan.starts_with("plan:")) {
    out["plan.mode"] = "existing";
    out["plan.name"] = plan.substr(5);
  } else {
    out["plan.mode"] = "recreate";
    std::string newName(base::TrimSpace(wizValue(ov, "plannewname")));
    // Choosing "newname" with a blank name sets no new name, which leaves a plain recreate.
    if (plan == "newname" && !newName.empty()) out["plan.newname"] = newName;
  }
  std::string db = firstNonBlank({wizValue(b.Defaults, "db"), "convert"});
  std::string ip = firstNonBlank({wizValue(ov, "ip"), wizValue(b.Defaults, "ip")});
  for (const backup::Item& it : m.Items) {
    // With the default "per" no shared answer is written, so each database depends on its own
    // answer from the account's overrides. Otherwise every database in the manifest gets the
    // default, "convert" when none is set.
    if (it.Kind == "database" && db != "per") out["db." + it.Name] = db;
    // A blank address or "any" writes no entry, so the site carries no address decision from here.
    if (it.Kind == "site" && !ip.empty() && ip != "any") out["ip." + it.Name] = ip;
  }
  // The remaining defaults are stored by category, but decisions are keyed by row, so each one is
  // spread over the account's rows of that category.
  for (const auto& [category, answer] : b.Defaults) {
    if (category == "db" || category == "plan" || category == "ip") continue;
    for (const MigrateResolution& r : rows) {
      if (r.Category != category) continue;
      // The prerequisites were copied into out at the start, so without this test a category
      // default would overwrite the answer given for the server.
      if (!base::TrimSpace(wizValue(ov, r.Key)).empty() ||
          !base::TrimSpace(wizValue(b.ServerPrereqs, r.Key)).empty())
        continue;
      out[r.Key] = answer;
    }
  }
  // "plan" and "ip" were already translated into their own keys above, and "target" is read
  // through accountTarget, so these three are not passed on as decisions.
  for (const auto& [key, answer] : ov)
    if (key != "plan" && key != "ip" && key != "target") out[key] = answer;
  return out;
}

std::map<std::string, std::vector<std::string>> launchRemapByAccount(
    const std::vector<std::string>& values) {
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& v : values) {
    // Splits at the first bar only: "bob|x|y" files "x|y" under bob. A value with no bar, or with
    // nothing before or after it, is dropped.
    size_t bar = v.find('|');
    if (bar == std::string::npos || bar == 0 || bar + 1 == v.size()) continue;
    out[v.substr(0, bar)].push_back(v.substr(bar + 1));
  }
  return out;
}

// An unset callback gives default facts, so the wizard still works when none was supplied.
LocalFacts Wizard::factsOf(const MigrateServerInfo& here) const {
  return d.localFacts ? d.localFacts(here) : LocalFacts{};
}

LocalFacts Wizard::factsNow() const {
  return factsOf(d.localInfo ? d.localInfo() : MigrateServerInfo{});
}

// Only a failed manifest fetch is returned as an error. When there is no analyze callback or the
// analysis fails, the result has rows empty and analysed false, and report then holds nothing from
// an analysis, so callers check analysed before they read it.
base::Result<Wizard::accountRows> Wizard::decisionsOf(const manifestFetch& fetch,
                                                      std::string_view account,
                                                      std::string_view target, bool admin,
                                                      const LocalFacts& facts,
                                                      const i18n::Catalog& T) const {
  accountRows out;
  out.manifest = TRY(fetch(account));
  if (d.analyze) {
    if (auto report = d.analyze(out.manifest, target)) {
      out.report = std::move(*report);
      out.analysed = true;
      out.rows = migrateResolutions(out.manifest, out.report, admin, facts, T);
    }
  }
  return out;
}

model::BatchReadiness Wizard::assessAccount(const migClient& c, std::string_view /*user*/,
                                            std::string_view account, bool /*admin*/,
                                            const model::MigrationBatch& b,
                                            const LocalFacts& facts) const {
  // Starts from the worst case, done with one block, and the early returns below keep it. An
  // account whose manifest or analysis fails therefore counts as assessed but not feasible, and
  // still shows up in the later steps.
  model::BatchReadiness r{.Done = true, .Feasible = false, .Blocks = 1};
  auto m = c.manifest(account);
  if (!m) return r;
  r.SizeMB = m->UncompMB;
  if (!d.analyze) return r;
  auto report = d.analyze(*m, accountTarget(b, account));
  if (!report) return r;
  // The counts are the same in every language: the rows are built in the default one.
  std::vector<MigrateResolution> rows =
      migrateResolutions(*m, *report, true, facts, *i18n::For("en"));
  r.Blocks = 0;
  for (const MigrateResolution& row : rows) {
    if (serverWide(row.Category)) r.NeedsPrereq = true;
    // The existing-account row is judged by whether its answer settles the matter, not merely by
    // whether it has one. It has to leave the loop here, or an unanswered row would be counted
    // twice.
    if (row.Key == kExistingKey) {
      if (existingHeld(b, account, rows)) r.Blocks++;
      continue;
    }
    if (effectiveDecision(b, account, row.Key, row.Category)) continue;
    if (row.Level == "block")
      r.Blocks++;
    else
      r.Warns++;
  }
  // Adds one block on top of the undecided rows: two unanswered blocking rows plus a domain
  // conflict give 3.
  if (hardBlock(*report, false)) r.Blocks++;
  // The batch override replaces the whole count: 1 while the existing account is unsettled,
  // otherwise 0. Warns keeps its value.
  if (b.Override) r.Blocks = existingHeld(b, account, rows) ? 1 : 0;
  r.Feasible = r.Blocks == 0;
  return r;
}

// Stored counts depend on the answers, so the save methods call this after changing them and
// before saving. Names without a finished assessment are skipped, so it never moves an account
// into the assessed set, and all of them are judged against one reading of the local facts.
void Wizard::reassessSelected(const migClient& c, std::string_view user, bool admin,
                              model::MigrationBatch& b) const {
  LocalFacts facts = factsNow();
  for (const std::string& name : b.Selected) {
    auto it = b.Assessed.find(name);
    if (it == b.Assessed.end() || !it->second.Done) continue;
    it->second = assessAccount(c, user, name, admin, b, facts);
  }
}

// Lists the accounts of the source rather than those of the batch. If the list cannot be read,
// w.Err is set and no rows are added.
void Wizard::wizardSelect(const migClient& c, const model::MigrationBatch& b, MigrateWizard& w,
                          const i18n::Catalog& T) const {
  auto accounts = c.accounts();
  if (!accounts) {
    w.Err = T.T("migw.no_list", {"err", accounts.error().message()});
    return;
  }
  for (const migAccount& a : *accounts) {
    MigrateAssessRow row{.Username = a.Username,
                         .Plan = a.Plan,
                         .DiskMB = a.DiskMB,
                         .Sites = a.Sites,
                         .Mailboxes = a.Mailboxes,
                         .Databases = a.Databases,
                         .PGDatabases = a.PGDatabases,
                         .Zones = a.Zones,
                         .Jailed = a.Jailed,
                         .Verdict = "unassessed"};
    row.Selected = std::find(b.Selected.begin(), b.Selected.end(), a.Username) != b.Selected.end();
    if (auto it = b.Assessed.find(a.Username); it != b.Assessed.end() && it->second.Done) {
      row.Verdict = it->second.Verdict();
      row.Blocks = it->second.Blocks;
      row.Warns = it->second.Warns;
    }
    w.Total++;
    if (row.Selected) w.Selected++;
    // The counters have to be updated before the row is moved into w.Rows, as its verdict is read
    // here.
    countVerdict(w, row.Verdict);
    w.Rows.push_back(std::move(row));
  }
}

void Wizard::wizardWorkbench(const manifestFetch& fetch, std::string_view user,
                             const model::MigrationBatch& b, MigrateWizard& w,
                             const MigrateServerInfo* source, const LocalFacts& facts,
                             const i18n::Catalog& T) const {
  // env holds the address of w.Local and the caller's source pointer, which is null when the
  // source gave no server information.
  WorkRowEnv env{.manifest = fetch,
                 .analyze = d.analyze,
                 .local = facts,
                 .compat = d.compatEnv ? d.compatEnv() : CompatEnv{},
                 .here = &w.Local,
                 .source = source};
  for (const std::string& name : selectedAssessed(b)) {
    MigrateWorkRow row = buildWorkRow(env, user, name, w.IsAdmin, b, T);
    countVerdict(w, row.Verdict);
    w.Work.push_back(std::move(row));
  }
}

// Merges the rows of all selected accounts into two lists: server-wide rows by key into w.Prereqs,
// the others by category into w.Bulk. The first account in sorted order that has a row supplies
// its label, detail and options.
void Wizard::wizardBulkDecisions(const manifestFetch& fetch, const model::MigrationBatch& b,
                                 MigrateWizard& w, const LocalFacts& facts,
                                 const i18n::Catalog& T) const {
  std::vector<MigrateBulkDecision> bulk;
  for (const std::string& name : selectedAssessed(b)) {
    auto got = decisionsOf(fetch, name, accountTarget(b, name), w.IsAdmin, facts, T);
    if (!got || !got->analysed) continue;
    const auto& ov = answersOf(b, name);
    std::vector<std::string> seen;
    for (const MigrateResolution& r : got->rows) {
      if (serverWide(r.Category)) {
        bool known = std::any_of(w.Prereqs.begin(), w.Prereqs.end(),
                                 [&](const MigratePrereq& p) { return p.Key == r.Key; });
        // The saved answer is shown when it is not blank, otherwise the row's own default.
        if (!known) {
          std::string chosen = wizValue(b.ServerPrereqs, r.Key);
          w.Prereqs.push_back({r.Key, r.Label, r.Detail, r.Options,
                               base::TrimSpace(chosen).empty() ? r.Default : chosen});
        }
        continue;
      }
      if (r.Options.empty()) continue;
      // Each account counts once per category. If alice has three rows of a category and bob has
      // one, Count ends at 2, not 4.
      if (std::find(seen.begin(), seen.end(), r.Category) != seen.end()) continue;
      seen.push_back(r.Category);
      auto at = std::find_if(bulk.begin(), bulk.end(),
                             [&](const MigrateBulkDecision& x) { return x.Key == r.Category; });
      if (at == bulk.end()) {
        bulk.push_back({.Key = r.Category,
                        .Label = r.Label,
                        .Detail = r.Detail,
                        .Options = r.Options,
                        .Chosen = wizValue(b.Defaults, r.Category)});
        // push_back may move the vector's storage and invalidate at, so the iterator is taken
        // again before it is used below.
        at = bulk.end() - 1;
      }
      at->Count++;
      if (!wizValue(ov, r.Key).empty()) at->Override++;
    }
  }
  // A category found in a single account is not offered as a bulk decision.
  for (MigrateBulkDecision& x : bulk)
    if (x.Count > 1) w.Bulk.push_back(std::move(x));
}

void Wizard::wizardReview(const migClient& c, const model::MigrationBatch& b, MigrateWizard& w,
                          const LocalFacts& facts, const i18n::Catalog& T) const {
  for (const std::string& name : selectedAssessed(b)) {
    MigrateReviewRow row{.Username = name, .Target = accountTarget(b, name), .Verdict = "ready"};
    auto got = decisionsOf([&c](std::string_view a) { return c.manifest(a); }, name, row.Target,
                           w.IsAdmin, facts, T);
    // An unreachable account keeps a row in the review and counts as a blocker, so it cannot drop
    // out of the list unnoticed.
    if (!got) {
      row.Summary = T.T("migw.unreachable_acct");
      row.Verdict = "blocked";
      w.Blockers++;
      w.Review.push_back(std::move(row));
      continue;
    }
    row.Summary = reviewSummary(b, name, got->rows, T);
    row.RemapSites = remapEligibleSites(got->manifest);
    // The override lifts undecided rows, while hardBlock still stops on domain conflicts. The
    // report is consulted only if the analysis succeeded.
    bool blocked = (!b.Override && undecidedBlock(b, name, got->rows)) ||
                   (got->analysed && hardBlock(got->report, b.Override));
    // Tested before blocked, so an account that is both shows "decide". It counts in Blockers and
    // also in Held, which the override does not lift.
    if (existingHeld(b, name, got->rows)) {
      row.Verdict = "decide";
      w.Blockers++;
      w.Held++;
    } else if (blocked) {
      row.Verdict = "blocked";
      w.Blockers++;
    }
    w.Review.push_back(std::move(row));
  }
  // Two blocked accounts with the override on can still go ahead; a single held one cannot,
  // whatever the override says. An empty review cannot either.
  w.CanReview = !w.Review.empty() && (w.Blockers == 0 || b.Override) && w.Held == 0;
}

MigrateWizard Wizard::buildWizard(std::string_view user, std::string_view connID,
                                  std::string_view step, std::string_view lang, bool admin) const {
  auto T = i18n::For(lang);
  MigrateWizard w;
  w.Step = "select";
  // cc owns the client and the connection, and the references c and conn below point into it, so
  // it has to live until the view is built.
  auto cc = d.conns.migClientFor(user, base::TrimSpace(connID), d.times);
  if (!cc) {
    w.Err = cc.error().message();
    return w;
  }
  const migClient& c = *cc->first;
  const model::PanelConn& conn = cc->second;
  // A step that is not in kWizardSteps leaves the view on "select".
  for (std::string_view k : kWizardSteps)
    if (k == step) w.Step = std::string(k);
  w.ConnID = conn.ID;
  w.ConnLabel = conn.Label;
  w.IsAdmin = admin;
  // Asked first to find out whether the source answers. On failure the view goes back with the
  // connection's label and the error, but without steps or rows.
  auto who = c.whoami();
  if (!who) {
    w.Err = T->T("migw.unreachable", {"conn", conn.Label, "err", who.error().message()});
    return w;
  }
  w.Whoami = std::move(*who);
  if (d.localInfo) w.Local = d.localInfo();
  // Failure here is tolerated, unlike for whoami: the divergences stay empty and the workbench
  // gets a null source.
  auto srv = c.serverInfo();
  if (srv) {
    w.Server = std::move(*srv);
    w.Divergences = migrateDivergences(&w.Local, &w.Server, nullptr, *T);
  }
  if (d.localAccounts) w.LocalAccounts = d.localAccounts();
  std::sort(w.LocalAccounts.begin(), w.LocalAccounts.end());
  model::MigrationBatch b = d.batches.getBatch(user, conn.ID);
  w.Method = base::TrimSpace(b.Method).empty() ? "archive" : b.Method;
  w.Verify = b.Verify;
  w.Suspend = b.Suspend;
  w.DNS = b.DNS;
  w.Override = b.Override;
  LocalFacts facts = factsOf(w.Local);
  if (w.Step == "select") {
    wizardSelect(c, b, w, *T);
  } else if (w.Step == "review") {
    wizardReview(c, b, w, facts, *T);
  } else {
    // The work rows and the bulk decisions read the same manifests: each is asked once per view.
    std::map<std::string, base::Result<backup::Manifest>, std::less<>> fetched;
    // Failed fetches are cached as well, so an account that cannot be read is not asked a second
    // time. The lambda captures fetched and c by reference and must not outlive this call.
    manifestFetch once = [&](std::string_view a) -> base::Result<backup::Manifest> {
      auto it = fetched.find(a);
      if (it == fetched.end()) it = fetched.emplace(std::string(a), c.manifest(a)).first;
      return it->second;
    };
    wizardWorkbench(once, user, b, w, srv ? &w.Server : nullptr, facts, *T);
    wizardBulkDecisions(once, b, w, facts, *T);
  }
  // Looks at all assessed accounts of the batch, selected or not, so clearing the selection does
  // not disable the later steps.
  bool anyAssessed = std::any_of(b.Assessed.begin(), b.Assessed.end(),
                                 [](const auto& kv) { return kv.second.Done; });
  w.Steps = wizardSteps(w.Step, anyAssessed, *T);
  return w;
}

// Returns the step to show next. Without a connection nothing is saved; otherwise the posted
// selection replaces the old one and each name in it is assessed anew, while results of names no
// longer selected stay in the batch.
std::string Wizard::wizAssessApply(std::string_view user, std::string_view connID, bool admin,
                                   const std::vector<std::string>& selected) const {
  auto cc = d.conns.migClientFor(user, base::TrimSpace(connID), d.times);
  if (!cc) return "select";
  model::MigrationBatch b = d.batches.getBatch(user, cc->second.ID);
  b.Selected = selected;
  LocalFacts facts = factsNow();
  for (const std::string& name : selected)
    b.Assessed[name] = assessAccount(*cc->first, user, name, admin, b, facts);
  (void)d.batches.saveBatch(b);  // a failed save is not reported: the step shows what is kept
  return selected.empty() ? "select" : "compat";
}

void Wizard::wizSavePrereqsApply(std::string_view user, std::string_view connID, bool admin,
                                 std::map<std::string, std::string> prereqs) const {
  std::string id(base::TrimSpace(connID));
  model::MigrationBatch b = d.batches.getBatch(user, id);
  // The posted map replaces all earlier prerequisites. If the connection fails, the answers are
  // still saved and the assessments keep their earlier counts.
  b.ServerPrereqs = std::move(prereqs);
  if (auto cc = d.conns.migClientFor(user, id, d.times))
    reassessSelected(*cc->first, user, admin, b);
  (void)d.batches.saveBatch(b);  // not reported
}

void Wizard::wizSaveDecisionsApply(std::string_view user, std::string_view connID, bool admin,
                                   std::map<std::string, std::string> defaults,
                                   const TransferChoice& opts) const {
  std::string id(base::TrimSpace(connID));
  model::MigrationBatch b = d.batches.getBatch(user, id);
  b.Defaults = std::move(defaults);
  b.Method = opts.method;
  b.Verify = opts.verify;
  b.Suspend = opts.suspend;
  b.DNS = opts.dns;
  // The override is kept only for an administrator; a post from anyone else stores false, even
  // over a true saved before.
  b.Override = admin && opts.override;
  if (auto cc = d.conns.migClientFor(user, id, d.times))
    reassessSelected(*cc->first, user, admin, b);
  (void)d.batches.saveBatch(b);  // not reported
}

// Merges the posted answers into the account's overrides instead of replacing them, so an empty
// value leaves the earlier answer in place. A blank account name changes nothing.
void Wizard::wizAccountApply(std::string_view user, std::string_view connID, bool admin,
                             std::string_view account,
                             const std::map<std::string, std::string>& answers) const {
  std::string id(base::TrimSpace(connID));
  std::string name(base::TrimSpace(account));
  if (name.empty()) return;
  model::MigrationBatch b = d.batches.getBatch(user, id);
  auto& ov = b.Overrides[name];
  // The form takes no new password under 8 characters; a post that has one anyway changes
  // nothing of the password answer.
  auto pw = answers.find(std::string(kPassval));
  // Seven characters are too short and eight are accepted, counted in bytes. An empty value is not
  // too short; the loop ignores it like any other empty answer.
  bool tooShort = pw != answers.end() && !pw->second.empty() && pw->second.size() < 8;
  for (const auto& [key, value] : answers) {
    if (tooShort && (key == "pass" || key == kPassval)) continue;
    if (!value.empty()) ov[key] = value;
  }
  // Keeping the source's password is the choice's empty value: posted, it takes back a new
  // password chosen before, which an empty answer otherwise leaves in place.
  if (auto keep = answers.find("pass"); keep != answers.end() && keep->second.empty()) {
    ov.erase("pass");
    ov.erase(std::string(kPassval));
  }
  // Assesses this account whether or not it was assessed or selected before, unlike
  // reassessSelected. Without a connection only the answers are saved.
  if (auto cc = d.conns.migClientFor(user, id, d.times))
    b.Assessed[name] = assessAccount(*cc->first, user, name, admin, b, factsNow());
  (void)d.batches.saveBatch(b);  // not reported
}

// Only a failed connection lookup fails the whole call. Trouble with one account is recorded in
// out.failed with its reason, and the loop goes on with the next.
base::Result<WizardLaunch> Wizard::wizLaunch(std::string_view user, std::string_view connID,
                                             bool suspend,
                                             const std::vector<std::string>& remap) const {
  auto cc = TRY(d.conns.migClientFor(user, base::TrimSpace(connID), d.times));
  const migClient& c = *cc.first;
  const model::PanelConn& conn = cc.second;
  model::MigrationBatch b = d.batches.getBatch(user, conn.ID);
  auto remapBy = launchRemapByAccount(remap);
  auto T = i18n::For("en");
  WizardLaunch out;
  LocalFacts facts = factsNow();
  for (const std::string& name : selectedAssessed(b)) {
    std::string target = accountTarget(b, name);
    auto got = decisionsOf([&c](std::string_view a) { return c.manifest(a); }, name, target, true,
                           facts, *T);
    if (!got) {
      out.failed.emplace_back(name, "fetch source manifest: " + got.error().message());
      continue;
    }
    if (auto existing = existingAnswer(b, name, got->rows)) {
      // A skipped account is neither started nor failed, so it does not keep the batch alive
      // afterwards.
      if (*existing == "skip") continue;
      if (!existingSettled(*existing)) {
        out.failed.emplace_back(name, T->T("migw.existing_undecided", {"name", target}));
        continue;
      }
    }
    Decisions res = expandBatchAccount(b, name, got->manifest, got->rows);
    // The stored password answer is swapped for what openBatchPassval returns. This has to happen
    // before the request is built, because res is moved into it.
    if (res.count(std::string(kPassval))) {
      auto plain = d.batches.openBatchPassval(b, name);
      if (!plain) {
        out.failed.emplace_back(name, "open the new password: " + plain.error().message());
        continue;
      }
      res[std::string(kPassval)] = *plain;
    }
    // suspend comes from the caller, not from the batch, while method, verify, dns and override
    // are the batch's. An account without remap values gets an empty list through remapBy[name].
    LaunchRequest req{.owner = std::string(user),
                      .ownerFilter = "",
                      .connID = conn.ID,
                      .connLabel = conn.Label,
                      .sourceAccount = name,
                      .localAccount = target,
                      .method = b.Method,
                      .verify = b.Verify,
                      .suspend = suspend,
                      .dns = b.DNS,
                      .override = b.Override,
                      .resolutions = std::move(res),
                      .siteRemap = remapBy[name]};
    auto launched = launchMigration(d.runs, req);
    if (!launched) {
      out.failed.emplace_back(name, launched.error().message());
      continue;
    }
    out.started.push_back(std::move(*launched));
  }
  if (out.failed.empty()) {
    d.batches.deleteBatch(user, conn.ID);
  } else {
    // Narrows the selection to the failures, so another launch does not start the others again: if
    // alice starts and bob fails, only bob remains selected.
    b.Selected.clear();
    for (const auto& [name, why] : out.failed) b.Selected.push_back(name);
    (void)d.batches.saveBatch(b);  // a failed save leaves the whole batch for another try
  }
  return out;
}

// Returns nullopt when the manifest cannot be fetched, no analyze callback is set or the analysis
// fails, so a caller never gets a half-filled preview.
std::optional<Wizard::AccountPreview> Wizard::previewAccount(
    const migClient& c, std::string_view account, std::string_view target, bool admin,
    const MigrateServerInfo& here, const MigrateServerInfo* source, const Decisions& planRes,
    const i18n::Catalog& T) const {
  auto m = c.manifest(account);
  if (!m || !d.analyze) return std::nullopt;
  auto report = d.analyze(*m, target);
  if (!report) return std::nullopt;
  // The manifest and the report are moved into out here, so everything below must read them from
  // out and not from m or report.
  AccountPreview out{.view = {}, .manifest = std::move(*m), .report = std::move(*report)};
  MigratePreview& p = out.view;
  p.Account = std::string(account);
  p.Target = std::string(target);
  p.IsAdmin = admin;
  p.Resolutions = migrateResolutions(out.manifest, out.report, admin, factsOf(here), T);
  PlanViewEnv planEnv = d.planEnv ? d.planEnv() : PlanViewEnv{};
  // Stays false when no plan lookup is supplied or the manifest names no plan.
  bool planExists = planEnv.getPlan && !out.manifest.Plan.empty() &&
                    planEnv.getPlan(out.manifest.Plan).has_value();
  p.Detail = migrateCompatDetail(out.manifest, here, planExists);
  p.Checks = migrateCompatChecks(out.manifest, &here, source,
                                 d.compatEnv ? d.compatEnv() : CompatEnv{}, T);
  p.Plan = migratePlanView(planEnv, out.manifest, target, admin, planRes, T);
  // Judged without the override, so the preview can say not feasible for an account that a batch
  // override would let through.
  p.Feasible = !hardBlock(out.report, false);
  return out;
}

std::optional<MigratePreview> Wizard::drawerPreview(std::string_view user, std::string_view connID,
                                                    std::string_view account, bool admin,
                                                    std::string_view stack,
                                                    std::string_view lang) const {
  auto T = i18n::For(lang);
  auto cc = d.conns.migClientFor(user, base::TrimSpace(connID), d.times);
  if (!cc) return std::nullopt;
  const migClient& c = *cc->first;
  std::string name(base::TrimSpace(account));
  model::MigrationBatch b = d.batches.getBatch(user, cc->second.ID);
  // For anyone but an administrator the target is their own account, whatever target the batch
  // holds.
  std::string target = admin ? accountTarget(b, name) : std::string(user);
  MigrateServerInfo here = d.localInfo ? d.localInfo() : MigrateServerInfo{};
  auto source = c.serverInfo();
  auto got = previewAccount(c, name, target, admin, here, source ? &*source : nullptr,
                            planResFromBatch(b, name), *T);
  if (!got) return std::nullopt;
  MigratePreview& p = got->view;
  p.ConnID = cc->second.ID;
  p.Stack = std::string(base::TrimSpace(stack));
  // Puts the answer already in force in place of the suggested default, so the drawer opens with
  // the current choice.
  for (MigrateResolution& r : p.Resolutions)
    if (auto chosen = effectiveDecision(b, name, r.Key, r.Category)) r.Default = *chosen;
  p.Access = c.accessReport(name);
  p.Pass = wizValue(answersOf(b, name), "pass");
  // p refers into the local got, so without the move the whole preview would be copied on return.
  return std::move(p);
}

}  // namespace panel::migration
