/*
 * Feeds the wizard's client island with JSON and applies the actions it posts. handleMigrateAPI
 * checks the caller, the connection and the wizard, lets migrateAPIApply carry out a POST, and
 * then builds the model afresh, so the answer to an action is the state it led to.
 * migrateWizardJSON assembles that model as one tree of codec nodes through the small api helpers
 * and writes it in one go. migrateIsland mounts the island on the page with a boot value that
 * holds the endpoint, the CSRF token and the texts; of the model it has just the connection's id,
 * and the rest comes through the endpoint.
 */
#include "internal/server/migration/migrate_api.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/strings.h"
#include "internal/codec/codec.h"
#include "internal/i18n/i18n.h"
#include "internal/server/migration/migrate.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"

namespace panel::server {
namespace {

// The texts the island shows, in the order it meets them.
constexpr std::string_view kTransferTexts[] = {
    "migw.loading", "migw.select_title", "migw.select_hint", "migw.select_all", "migw.select_none",
    "migw.configure_title", "migw.configure_hint", "migw.lg_ok", "migw.lg_choose", "migw.lg_block",
    "migw.lg_info", "migw.ready", "migw.needs_decisions", "migp.v_blocked", "migw.unassessed",
    "migw.continue", "migw.compat_title", "migw.next_configure",
    "migw.next_review", "migw.back", "common.close", "migw.bulk_title",
    "migw.bulk_hint", "migw.bulk_decide_each", "migw.options_title", "migw.override_label",
    "migw.override_h", "migw.review_title", "migw.blockers", "migw.override_hint", "migw.launch",
    "migw.nothing_selected", "mig.method", "mig.method_archive", "mig.method_files",
    "mig.verify_topup", "mig.cutover_opts", "mig.opt_suspend", "mig.opt_dns",
    // The legend of the review's DNS remap choices, which a launch from the island carries
    // as the server-rendered review does.
    "migw.remap"};

// The kind tells which member of the node holds the value, so the two must be set together; apiInt
// and apiBool do the same for theirs.
codec::Node apiText(std::string s) {
  codec::Node n;
  n.kind = codec::Node::Kind::String;
  n.s = std::move(s);
  return n;
}

// Takes the widest type in use here, so the int and int64_t overloads of apiObject::add can share
// it.
codec::Node apiInt(int64_t i) {
  codec::Node n;
  n.kind = codec::Node::Kind::Int;
  n.i = i;
  return n;
}

codec::Node apiBool(bool b) {
  codec::Node n;
  n.kind = codec::Node::Kind::Bool;
  n.b = b;
  return n;
}

// A JSON object built member by member, keyed by the model's field names.
struct apiObject {
  codec::Node node;
  // Set at once, so that an object without members is still an object.
  apiObject() { node.kind = codec::Node::Kind::Table; }
  // Appends in call order and does not look for a key that is already there, so each key must be
  // added once. The returned reference allows chaining; ending a chain on a temporary with ".node"
  // copies the tree out before the temporary dies.
  apiObject& add(std::string_view key, codec::Node value) {
    codec::Member m;
    // Both names get the same key, so the output does not depend on which of them the writer is
    // told to use.
    m.field = m.json = std::string(key);
    m.value = std::move(value);
    node.members.push_back(std::move(m));
    return *this;
  }
  apiObject& add(std::string_view key, std::string value) { return add(key, apiText(value)); }
  // Without this overload a string literal would pick the bool one, since pointer to bool is a
  // built-in conversion and beats the one to std::string; "x" would come out as true.
  apiObject& add(std::string_view key, const char* value) { return add(key, apiText(value)); }
  apiObject& add(std::string_view key, bool value) { return add(key, apiBool(value)); }
  // Needed beside int64_t: an int converts equally well to bool and to int64_t, so the call would
  // be ambiguous without an exact match. Other number types, such as unsigned or double, do not
  // compile for the same reason and need a cast or an overload.
  apiObject& add(std::string_view key, int value) { return add(key, apiInt(value)); }
  apiObject& add(std::string_view key, int64_t value) { return add(key, apiInt(value)); }
};

// A list as a JSON array (never null), each element through f.
template <class T, class F>
codec::Node apiList(const std::vector<T>& items, F f) {
  codec::Node n;
  n.kind = codec::Node::Kind::Array;
  for (const T& item : items) n.items.push_back(f(item));
  return n;
}

codec::Node apiTexts(const std::vector<std::string>& items) {
  return apiList(items, [](const std::string& s) { return apiText(s); });
}

// Shared by the bulk decisions and the prerequisites, so the client can draw both kinds of choice
// from one shape. AdminOnly is passed on as a flag; no option is filtered out here.
codec::Node apiOptions(const std::vector<migration::ResolutionOption>& opts) {
  return apiList(opts, [](const migration::ResolutionOption& o) {
    return apiObject()
        .add("Value", o.Value)
        .add("Label", o.Label)
        .add("AdminOnly", o.AdminOnly)
        .node;
  });
}

// Gives the form {"error": "admins only"}, which sets a refused request apart from a model, whose
// own error is under "Err".
codec::Node apiError(std::string_view text) {
  return apiObject().add("error", std::string(text)).node;
}

// Used for the error replies; a model is already text when it leaves migrateWizardJSON and goes to
// writeJSONText directly.
void apiReply(httpd::ResponseWriter& w, int status, const codec::Node& body) {
  writeJSONText(w, status, codec::WriteJSON(body, codec::Keys::JSON));
}

// The island's mount from make (the bundle's), none when it cannot be made.
template <class Make>
std::optional<islands::Mount> apiMount(const migration::MigrateWizard& w, const web::Page& page,
                                       Make make) {
  // A wizard whose connection did not open has only its error to show, which the
  // server-rendered wizard does.
  if (w.ConnID.empty()) return std::nullopt;
  // The two migrateIsland overloads differ just in make, so the check above and the boot value are
  // the same for both. A mount that fails is treated as no island, and its error text is dropped.
  base::Result<islands::Mount> mount = make(migrateIslandBoot(w, page));
  if (!mount) return std::nullopt;
  return std::move(*mount);
}

}  // namespace

// The keys are listed by hand, so a new field of the model reaches the client only once it is
// added here, and a renamed key must change in the client too. Local and Server are the exception:
// codec::ToNode derives their nodes. The whole model is written whichever step it shows.
std::string migrateWizardJSON(const migration::MigrateWizard& w) {
  using namespace migration;
  apiObject o;
  o.add("ConnID", w.ConnID)
      .add("ConnLabel", w.ConnLabel)
      .add("IsAdmin", w.IsAdmin)
      .add("Whoami", apiObject()
                         .add("PanelVersion", w.Whoami.PanelVersion)
                         .add("User", w.Whoami.User)
                         .add("Role", w.Whoami.Role)
                         .add("Access", w.Whoami.Access)
                         .node)
      .add("Step", w.Step)
      .add("Steps", apiList(w.Steps,
                            [](const MigrateStep& s) {
                              return apiObject()
                                  .add("Key", s.Key)
                                  .add("Label", s.Label)
                                  .add("Num", s.Num)
                                  .add("Active", s.Active)
                                  .add("Done", s.Done)
                                  .add("Enabled", s.Enabled)
                                  .node;
                            }))
      .add("Local", codec::ToNode(w.Local))
      .add("Server", codec::ToNode(w.Server))
      .add("Divergences", apiList(w.Divergences,
                                  [](const MigrateDivergence& d) {
                                    return apiObject()
                                        .add("Dimension", d.Dimension)
                                        .add("Source", d.Source)
                                        .add("Here", d.Here)
                                        .add("Level", d.Level)
                                        .add("Note", d.Note)
                                        .add("Action", d.Action)
                                        .node;
                                  }))
      .add("LocalAccounts", apiTexts(w.LocalAccounts))
      .add("Rows", apiList(w.Rows,
                           [](const MigrateAssessRow& a) {
                             // The type of each member picks the add overload, so flags come out
                             // as true or false and counts as numbers.
                             return apiObject()
                                 .add("Username", a.Username)
                                 .add("Plan", a.Plan)
                                 .add("DiskMB", a.DiskMB)
                                 .add("Sites", a.Sites)
                                 .add("Mailboxes", a.Mailboxes)
                                 .add("Databases", a.Databases)
                                 .add("PGDatabases", a.PGDatabases)
                                 .add("Zones", a.Zones)
                                 .add("Jailed", a.Jailed)
                                 .add("Selected", a.Selected)
                                 .add("Verdict", a.Verdict)
                                 .add("Blocks", a.Blocks)
                                 .add("Warns", a.Warns)
                                 .node;
                           }))
      .add("Total", w.Total)
      .add("Selected", w.Selected)
      .add("Ready", w.Ready)
      .add("Decide", w.Decide)
      .add("Blocked", w.Blocked)
      .add("Unassessed", w.Unassessed)
      .add("Work", apiList(w.Work,
                           [](const MigrateWorkRow& row) {
                             // One entry per account, with its stacks nested as an array inside
                             // it; an account without stacks gets an empty array, so the client
                             // can loop without a check.
                             return apiObject()
                                 .add("Username", row.Username)
                                 .add("Target", row.Target)
                                 .add("Verdict", row.Verdict)
                                 .add("Stacks", apiList(row.Stacks,
                                                        [](const MigrateStack& s) {
                                                          return apiObject()
                                                              .add("Key", s.Key)
                                                              .add("Icon", s.Icon)
                                                              .add("Label", s.Label)
                                                              .add("Status", s.Status)
                                                              .add("Note", s.Note)
                                                              .node;
                                                        }))
                                 .node;
                           }))
      .add("Bulk", apiList(w.Bulk,
                           [](const MigrateBulkDecision& b) {
                             return apiObject()
                                 .add("Key", b.Key)
                                 .add("Label", b.Label)
                                 .add("Detail", b.Detail)
                                 .add("Count", b.Count)
                                 .add("Options", apiOptions(b.Options))
                                 .add("Chosen", b.Chosen)
                                 .add("Override", b.Override)
                                 .node;
                           }))
      // The server-wide prerequisites, which the configure step answers too.
      .add("Prereqs", apiList(w.Prereqs,
                              [](const MigratePrereq& p) {
                                return apiObject()
                                    .add("Key", p.Key)
                                    .add("Label", p.Label)
                                    .add("Detail", p.Detail)
                                    .add("Options", apiOptions(p.Options))
                                    .add("Chosen", p.Chosen)
                                    .node;
                              }))
      .add("Review", apiList(w.Review,
                             [](const MigrateReviewRow& row) {
                               // The RemapSites are plain names, and are an empty array when the
                               // account has none to offer.
                               return apiObject()
                                   .add("Username", row.Username)
                                   .add("Target", row.Target)
                                   .add("Summary", row.Summary)
                                   .add("Verdict", row.Verdict)
                                   .add("RemapSites", apiTexts(row.RemapSites))
                                   .node;
                             }))
      .add("Method", w.Method)
      .add("Verify", w.Verify)
      .add("Suspend", w.Suspend)
      .add("DNS", w.DNS)
      .add("Override", w.Override)
      .add("CanReview", w.CanReview)
      .add("Blockers", w.Blockers)
      .add("Err", w.Err);
  return codec::WriteJSON(o.node, codec::Keys::JSON);
}

// The texts are looked up here in the page's language, so the client needs no catalog of its own.
// A key missing from kTransferTexts does not reach the island, so a new text must be added to that
// list. Unlike the model's, these keys begin in lower case.
tmpl::Value migrateIslandBoot(const migration::MigrateWizard& w, const web::Page& page) {
  auto T = i18n::For(page.Lang);
  tmpl::Map texts;
  for (std::string_view key : kTransferTexts) texts[std::string(key)] = T->T(key);
  return tmpl::Map{
      {"connId", w.ConnID}, {"isAdmin", page.IsAdmin}, {"api", std::string(kMigrateAPIPath)},
      {"lang", page.Lang},  {"csrf", page.CSRF},       {"t", std::move(texts)}};
}

// Takes the bundle to mount from as an argument; the overload below leaves that choice to
// islands::Page.
std::optional<islands::Mount> migrateIsland(const embed::FS& bundle,
                                            const migration::MigrateWizard& w,
                                            const web::Page& page) {
  return apiMount(w, page,
                  [&](const tmpl::Value& boot) { return islands::Page(bundle, "transfer", boot); });
}

std::optional<islands::Mount> migrateIsland(const migration::MigrateWizard& w,
                                            const web::Page& page) {
  // Captures nothing, since there is no bundle to hand over.
  return apiMount(w, page, [](const tmpl::Value& boot) { return islands::Page("transfer", boot); });
}

// Carries out one posted action and returns false just for an unknown name, in which case nothing
// was changed. Each action reads its own field prefix, which readResPrefixed strips: "ov.mail"
// arrives as the key "mail". Needs deps.wizard to be set, which the caller has checked.
bool MigrateAPI::migrateAPIApply(httpd::Request& r, const std::string& user,
                                 const std::string& conn, bool admin) {
  std::string action = r.PostFormValue("action");
  if (action == "select") {
    (void)deps.wizard->wizAssessApply(user, conn, admin, wizSelected(r));
  } else if (action == "account") {
    // Takes the one account named in the form together with its "ov." answers, whereas "decisions"
    // posts answers that are not tied to an account.
    deps.wizard->wizAccountApply(user, conn, admin, r.PostFormValue("account"),
                                 readResPrefixed(r, "ov."));
  } else if (action == "prereqs") {
    deps.wizard->wizSavePrereqsApply(user, conn, admin, readResPrefixed(r, "prq."));
  } else if (action == "decisions") {
    // The transfer options travel with the decisions, so a client must send the method and the
    // switches each time: a switch counts as on only when posted as "1".
    deps.wizard->wizSaveDecisionsApply(user, conn, admin, readResPrefixed(r, "def."),
                                       wizTransferChoice(r));
  } else {
    return false;
  }
  return true;
}

// The checks run before anything is applied, so a refused request leaves the wizard's state as it
// was: 403 for a caller who is no administrator, 400 without a connection, 503 without a wizard.
void MigrateAPI::handleMigrateAPI(httpd::ResponseWriter& w, httpd::Request& r,
                                  const auth::Session& s) {
  if (!s.IsAdmin()) return apiReply(w, 403, apiError("admins only"));
  std::string conn(base::TrimSpace(r.FormValue("conn")));
  if (conn.empty()) return apiReply(w, 400, apiError("no source panel selected"));
  // Must come before the POST is applied and the model is built, as both dereference the pointer.
  if (!deps.wizard) return apiReply(w, 503, apiError("the migration wizard is not available"));
  // The reply shows the step the query names, not the one an action leads to.
  std::string step(base::TrimSpace(r.URL.Query().Get("step")));
  // Only a POST changes anything; other methods go straight to the model. The literal true for the
  // administrator is right because other callers were turned away above.
  if (r.Method == "POST" && !migrateAPIApply(r, s.User, conn, true))
    return apiReply(w, 400, apiError("unknown wizard action"));
  // Built after the action, so the verdicts and counts in the reply take it into account. There is
  // no page here to give the language, so it comes from the session.
  migration::MigrateWizard model =
      deps.wizard->buildWizard(s.User, conn, step, deps.kit.userLang(&s), true);
  // The status is 200 even when the connection did not open; the client has to look at the model's
  // "Err" for that.
  writeJSONText(w, 200, migrateWizardJSON(model));
}

}  // namespace panel::server
