/*
 * Serves the settings page. A GET shows one tab, filled from the configuration and the system's
 * state; a POST is told apart by its "form" field and goes either to a handler that writes its own
 * reply or to a saver that returns a notice. A notice without failure becomes a redirect, a
 * refusal shows the page again with the typed values over the stored ones. A new form therefore
 * needs a branch in the dispatch, its tab in tabOfForm and its fields in keepPosted, and a
 * sentence from another page's saver must be known to savedSentence.
 */
#include "internal/server/system/settings.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/codec/json.h"
#include "internal/httpd/mux.h"
#include "internal/i18n/i18n.h"
#include "internal/server/jobreply.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"
#include "internal/server/system/mail_settings.h"
#include "internal/server/system/settings_host.h"
#include "internal/sshd/keys.h"
#include "internal/tmpl/json.h"

namespace panel::server {
namespace {

constexpr std::string_view kSettingsURL = "/app/settings";
// 8 << 20 is 8,388,608 bytes, or 8 MiB.
constexpr int64_t kSettingsMultipartMemory = 8 << 20;

// The sentences of the savers of other pages that report success; anything else they return
// is a refusal or a failure.
bool savedSentence(std::string_view text) {
  // These must match the savers' texts letter for letter: a reworded sentence would count as a
  // refusal, and the page would show an error after a save that went through.
  static const std::string_view exact[] = {
      "Time settings updated.",  "Root password changed.",         "Logo updated.",
      "Logo removed.",           "Email settings saved.",          "Notification thresholds saved.",
      "SSH key added.",          "SSH key updated.",               "SSH key removed."};
  if (std::find(std::begin(exact), std::end(exact), text) != std::end(exact)) return true;
  // This sentence ends in the new host name, so only its start can be compared.
  return text.starts_with("Hostname updated to ");
}

SettingsNotice noticeOf(std::string text) {
  // An empty text is no failure, so it leads to a redirect without a message. The flag has to be
  // worked out before text is moved away below.
  bool failed = !text.empty() && !savedSentence(text);
  return {std::move(text), failed};
}

std::string trimmedField(httpd::Request& r, std::string_view name) {
  return std::string(base::TrimSpace(r.FormValue(std::string(name))));
}

bool offeredPack(std::string_view code) {
  // Whether a pack is installed plays no part here: a language counts as offered as soon as it is
  // listed.
  for (const web::LangPackRow& p : web::LangPacks())
    if (p.Code == code) return true;
  return false;
}

bool listed(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::string settingsTab(httpd::Request& r) {
  return tabOf(r, kSettingsTabs[0],
               std::vector<std::string>(std::begin(kSettingsTabs), std::end(kSettingsTabs)));
}

// The tab a form lives on, for showing its refusal there.
std::string tabOfForm(std::string_view form, std::string tab) {
  if (form == "provisioning" || form == "restricted-usernames") return "general";
  if (form == "time") return "time";
  if (form == "hostname" || form == "logo") return "identity";
  if (form == "email") return "email";
  if (form == "notify") return "notify";
  if (form == "retention") return "logs";
  if (form == "default-lang") return "languages";
  // Forms without a tab of their own above, such as the password and SSH key forms, stay on the
  // tab the request came with.
  return tab;
}

int64_t postedNumber(httpd::Request& r, std::string_view name, int64_t fallback) {
  std::string v = trimmedField(r, name);
  if (v.empty()) return fallback;
  int64_t n = 0;
  for (char c : v) {
    // A sign, a blank inside or any other non-digit gives the fallback, so "25x" is not read as
    // 25. The size is tested before each further digit, so n is at most 1,000,000,000 when it is
    // multiplied and the result at most 10,000,000,009, far inside int64_t.
    if (!std::isdigit(static_cast<unsigned char>(c)) || n > 1'000'000'000) return fallback;
    n = n * 10 + (c - '0');
  }
  return n;
}

// What was typed into the refused form, over the stored values, so nothing is lost.
void keepPosted(SettingsView& v, httpd::Request& r, std::string_view form) {
  // Only the refused form's own fields are overwritten; the other tabs go on showing stored
  // values. A browser doesn't send an unticked checkbox, so a missing one reads as off.
  if (form == "provisioning") {
    v.JailDefault = r.FormValue("jail_default") == "on";
    v.DefaultJailProfile = trimmedField(r, "default_jail_profile");
    v.DefaultPHP = trimmedField(r, "default_php");
  } else if (form == "restricted-usernames") {
    v.RestrictedUsernames = r.FormValue("restricted_usernames");
  } else if (form == "default-lang") {
    v.DefaultLang = trimmedField(r, "language");
  } else if (form == "hostname") {
    v.Hostname = trimmedField(r, "hostname");
  } else if (form == "time") {
    v.Timezone = trimmedField(r, "timezone");
    v.NTP = r.FormValue("ntp") == "on";
  } else if (form == "retention") {
    // The reader is the one saveRetention uses, so the page shows the values as the saver
    // understood them.
    config::LogRetentionConfig c =
        logretention::FromForm([&r](std::string_view k) { return r.FormValue(std::string(k)); });
    v.Retention = {c.Frequency, c.KeepN, c.Compress == "on", c.JournaldMaxMB, c.JournaldDays};
  } else if (form == "email") {
    // The typed password is left out on purpose of the page: it isn't sent back to the browser and
    // has to be typed again.
    v.MailFrom = trimmedField(r, "mail_from");
    v.MailTransport = trimmedField(r, "mail_transport");
    v.MailHost = trimmedField(r, "mail_host");
    v.MailPort = postedNumber(r, "mail_port", 0);
    v.MailSecurity = trimmedField(r, "mail_security");
    v.MailUser = trimmedField(r, "mail_user");
  } else if (form == "notify") {
    // The figures are shown as typed, before any clamping; one that can't be read leaves the
    // stored value already in v.
    v.NLimitPct = postedNumber(r, "limit_pct", v.NLimitPct);
    v.NDiskFreePct = postedNumber(r, "disk_free_pct", v.NDiskFreePct);
    v.NMemFreePct = postedNumber(r, "mem_free_pct", v.NMemFreePct);
    v.NCertDays = postedNumber(r, "cert_days", v.NCertDays);
    v.NDBConnPct = postedNumber(r, "db_conn_pct", v.NDBConnPct);
    v.NMailQueueMax = postedNumber(r, "mail_queue_max", v.NMailQueueMax);
    // stod throws on text that doesn't start with a number and on one too large for a double; the
    // stored load figure then stays.
    try {
      std::string load = trimmedField(r, "load_per_core");
      if (!load.empty()) v.NLoadPerCore = std::stod(load);
    } catch (...) {
    }
  }
}

tmpl::Value settingsBody(SettingsView& v) {
  // The joined texts have to be set before v is turned into template data below, which is why v is
  // taken as a changeable reference.
  v.IPsText = fmt::format("{}", fmt::join(v.IPs, ", "));
  v.AdminUsersText = fmt::format("{}", fmt::join(v.AdminUsers, ", "));
  v.ReservedText = fmt::format("{}", fmt::join(v.ReservedBuiltins, ", "));
  // Port 0 shows as an empty field, and an empty field is read back as 0 when the form is posted.
  v.MailPortText = v.MailPort == 0 ? "" : std::to_string(v.MailPort);
  nlohmann::ordered_json j = codec::TemplateData(v);
  nlohmann::ordered_json langs = nlohmann::ordered_json::array();
  for (const web::LangOption& l : v.InstalledLangs)
    langs.push_back({{"Code", l.Code}, {"Name", l.Name}});
  nlohmann::ordered_json packs = nlohmann::ordered_json::array();
  for (const web::LangPackRow& p : v.LangPacks)
    packs.push_back(
        {{"Code", p.Code}, {"Name", p.Name}, {"Installed", p.Installed}, {"Package", p.Package}});
  // These are assigned after the general conversion, so the arrays built here stand under their
  // keys whatever it put there.
  j["InstalledLangs"] = std::move(langs);
  j["LangPacks"] = std::move(packs);
  return tmpl::FromJSON(j);
}

}  // namespace

SettingsView SettingsPage::view(std::string_view tab) {
  // One snapshot serves the whole view, so the configuration values on the page belong together
  // even if a save happens meanwhile.
  std::shared_ptr<const config::Config> c = deps.cfg.Get();
  SettingsView v;
  v.ActiveTab = std::string(tab);
  v.JailProfiles = deps.ops.jailProfiles();
  v.PHPVersions = deps.ops.phpVersions();
  const config::LogRetentionConfig& lr = c->LogRetention;
  // Unset values show as weekly and 14, and compression shows as on unless it is stored as "off",
  // so an unset one appears ticked. The two journald figures pass through as stored.
  v.Retention = {lr.Frequency.empty() ? "weekly" : lr.Frequency, lr.KeepN == 0 ? 14 : lr.KeepN,
                 lr.Compress != "off", lr.JournaldMaxMB, lr.JournaldDays};
  v.JailDefault = c->Provisioning.JailDefault;
  v.DefaultJailProfile = c->Provisioning.DefaultJailProfile;
  v.DefaultPHP = c->Provisioning.DefaultPHP;
  v.DefaultLang = c->Panel.Language;
  v.InstalledLangs = web::LanguageOptions();
  v.LangPacks = web::LangPacks();
  v.Hostname = c->Panel.Hostname;
  v.MainIP = c->Panel.MainIP;
  system::TimeInfo t = deps.ops.timeStatus();
  v.Timezone = t.Zone;
  v.NTP = t.NTP;
  v.Timezones = deps.ops.timezones();
  v.HasLogo = !c->Panel.LogoType.empty();
  v.RestrictedUsernames = fmt::format("{}", fmt::join(c->RestrictedUsernames, "\n"));
  v.ReservedBuiltins = system::ReservedServiceUsers();
  v.Listen = c->Panel.Listen;
  v.IPs = c->Panel.IPs;
  v.TLSMode = c->TLS.Mode;
  v.AdminUsers = c->Auth.AdminUsers;
  v.ACMEEmail = c->ACME.Email;
  v.ACMEStaging = c->ACME.Staging;
  v.ACMEInstalled = deps.ops.acmeInstalled();
  // Registration is asked about only when the client is installed, and for the staging choice now
  // stored, so changing that choice can change the answer.
  v.ACMEReady = v.ACMEInstalled && deps.ops.acmeRegistered(c->ACME.Staging);
  v.MailFrom = c->Mailer.From;
  v.MailHost = c->Mailer.Host;
  v.MailPort = c->Mailer.Port;
  v.MailUser = c->Mailer.Username;
  // A blank transport shows as off and a blank security as starttls, the same values the email
  // form's reader falls back to.
  std::string_view transport = base::TrimSpace(c->Mailer.Transport);
  v.MailTransport = transport.empty() ? "off" : std::string(transport);
  std::string_view security = base::TrimSpace(c->Mailer.Security);
  v.MailSecurity = security.empty() ? "starttls" : std::string(security);
  // The page learns that a password exists but not what it is, which is why a blank password field
  // must mean unchanged when it comes back.
  v.MailPassSet = !c->Mailer.Password.empty();
  // The getters replace an unset zero with the fallback in force, so a fresh configuration shows 5
  // for free memory and not 0.
  v.NLimitPct = c->Notify.LimitThreshold();
  v.NDiskFreePct = c->Notify.DiskFreeThreshold();
  v.NLoadPerCore = c->Notify.LoadThreshold();
  v.NMemFreePct = c->Notify.MemFreeThreshold();
  v.NCertDays = c->Notify.CertExpiryWindow();
  v.NDBConnPct = c->Notify.DBConnThreshold();
  v.NMailQueueMax = c->Notify.MailQueueThreshold();
  return v;
}

void SettingsPage::handleSettings(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  auto catalog = i18n::For(page.Lang);
  page.Title = catalog->T("set.title");
  if (r.Method != "POST") {
    httpd::Values q = r.URL.Query();
    SettingsView v = view(settingsTab(r));
    // The notice stands at the top of the tabbed card rather than in the frame.
    v.Flash = std::string(base::TrimSpace(q.Get("flash")));
    v.Err = std::string(base::TrimSpace(q.Get("err")));
    if (std::string id(base::TrimSpace(q.Get("job"))); !id.empty()) {
      // An ID the manager doesn't know, from an old link for instance, leaves the page without a
      // job instead of failing the request.
      if (auto j = deps.jobs.Get(id)) {
        v.JobID = j->ID;
        v.JobTitle = j->Title;
      }
    }
    page.Body = settingsBody(v);
    return deps.kit.render(w, "settings", page);
  }
  std::string type = r.Header.Get("Content-Type");
  // The body has to be parsed before the form field can choose a branch, and the content type
  // decides which parser fits.
  auto parsed = type.starts_with("multipart/") ? r.ParseMultipartForm(kSettingsMultipartMemory)
                                               : r.ParseForm();
  if (!parsed) return httpd::Error(w, "bad form", 400);
  std::string form = r.FormValue("form");
  // These four write their own reply, so they must return before the code below, which would send
  // a second one.
  if (form == "acme") return saveACME(w, r);
  if (form == "email-test") return deps.mail.sendTestMailJob(w, r);
  if (form == "lang-install") return handleLangPack(w, r, true);
  if (form == "lang-remove") return handleLangPack(w, r, false);
  std::string tab = settingsTab(r);
  SettingsNotice n = settingsSave(r, page);
  // Redirecting after a save keeps a reload from posting the form again. A form value that
  // settingsSave doesn't know ends here too, with an empty notice.
  if (!n.Failed) return deps.kit.redirect(w, r, kSettingsURL, tab, n.Text, "", "");
  // Refused: the same page again, on the form's tab, with what was typed.
  SettingsView v = view(tabOfForm(form, tab));
  // The view brings the stored values and the typed ones go over them, so this call has to come
  // after view.
  keepPosted(v, r, form);
  v.Refused = v.ActiveTab;
  v.Err = n.Text;
  page.Body = settingsBody(v);
  deps.kit.rejectForm(w, r, "settings", "settings", page);
}

SettingsNotice SettingsPage::settingsSave(httpd::Request& r, const web::Page& page) {
  std::string form = r.FormValue("form");
  const std::string& actor = page.User;
  if (form == "provisioning") return saveProvisioning(r, actor);
  if (form == "restricted-usernames") return saveRestrictedUsernames(r);
  if (form == "default-lang") return saveDefaultLang(r);
  if (form == "retention") return saveRetention(r, page.Lang);
  // The host and mail savers return a bare sentence, and noticeOf decides from its wording whether
  // it was a success.
  if (form == "hostname") return noticeOf(deps.host.saveHostname(r, actor));
  if (form == "time") return noticeOf(deps.host.saveTime(r));
  if (form == "password") return noticeOf(deps.host.saveRootPassword(r, actor));
  if (form == "logo") return noticeOf(deps.host.saveLogo(r, actor));
  if (form == "email") return noticeOf(deps.mail.saveMailer(r));
  if (form == "notify") return noticeOf(deps.mail.saveNotifyThresholds(r));
  const std::string& keys = deps.ops.rootKeys;
  if (form == "ssh-add") {
    auto done = sshd::addSSHKey(keys, 0, 0, r.FormValue("pubkey"));
    // A notice made from a text alone counts as a success; a refusal has to add true, or the
    // browser would be redirected and the typed text lost.
    return done ? SettingsNotice{"SSH key added."} : SettingsNotice{done.error().message(), true};
  }
  if (form == "ssh-edit") {
    auto done = sshd::editSSHKey(keys, 0, 0, r.FormValue("id"), r.FormValue("pubkey"));
    return done ? SettingsNotice{"SSH key updated."} : SettingsNotice{done.error().message(), true};
  }
  if (form == "ssh-delete") {
    auto done = sshd::deleteSSHKey(keys, 0, 0, r.FormValue("id"));
    return done ? SettingsNotice{"SSH key removed."} : SettingsNotice{done.error().message(), true};
  }
  return {};
}

SettingsNotice SettingsPage::saveProvisioning(httpd::Request& r, std::string_view actor) {
  bool jail = r.FormValue("jail_default") == "on";
  // An empty profile or PHP version skips the check against the offered ones and is stored as
  // empty.
  std::string profile = trimmedField(r, "default_jail_profile");
  std::string php = trimmedField(r, "default_php");
  // Both name paths later (the jail's profile, the PHP build's directory): only what is offered.
  if (!profile.empty() && !listed(deps.ops.jailProfiles(), profile))
    return {"Unknown jail profile.", true};
  if (!php.empty() && !listed(deps.ops.phpVersions(), php)) return {"Unknown PHP version.", true};
  // The three values go into one update, so they are saved together or not at all.
  auto saved = deps.cfg.Update([&](config::Config& c) {
    c.Provisioning.JailDefault = jail;
    c.Provisioning.DefaultJailProfile = profile;
    c.Provisioning.DefaultPHP = php;
  });
  if (!saved) {
    // The cause goes to the log and the page gets a fixed sentence, unlike the savers below, which
    // show the error's own text.
    base::Logf("settings: save failed: {}", saved.error().message());
    return {"Could not save provisioning settings.", true};
  }
  base::Logf("settings: provisioning updated by {}", actor);
  return {"Provisioning defaults saved."};
}

SettingsNotice SettingsPage::saveRestrictedUsernames(httpd::Request& r) {
  std::vector<std::string> names;
  // seen catches repeats while names keeps the order of first appearance: "Root, admin root"
  // becomes root, admin.
  std::set<std::string, std::less<>> seen;
  std::string piece;
  auto flush = [&] {
    std::string name = base::ToLower(base::TrimSpace(piece));
    piece.clear();
    // Separators in a row, such as the comma and blank in "a, b", leave an empty piece, which is
    // dropped here.
    if (name.empty() || seen.contains(name)) return;
    seen.insert(name);
    names.push_back(std::move(name));
  };
  for (char ch : r.FormValue("restricted_usernames")) {
    if (ch == '\n' || ch == '\r' || ch == ' ' || ch == '\t' || ch == ',') {
      flush();
    } else {
      piece += ch;
    }
  }
  // The last name has no separator after it and would be lost without this call.
  flush();
  // The list is replaced as a whole, so posting an empty field clears it.
  auto saved = deps.cfg.Update([&](config::Config& c) { c.RestrictedUsernames = names; });
  if (!saved) return {saved.error().message(), true};
  return {"Restricted usernames saved."};
}

SettingsNotice SettingsPage::saveDefaultLang(httpd::Request& r) {
  std::string code = trimmedField(r, "language");
  // An empty code is accepted and leaves the panel with no configured language, the same state
  // that removing the default's pack produces.
  if (!code.empty() && !offeredPack(code)) return {"Unknown language.", true};
  auto saved = deps.cfg.Update([&](config::Config& c) { c.Panel.Language = code; });
  if (!saved) return {"Could not save: " + saved.error().message(), true};
  return {"Default language saved."};
}

SettingsNotice SettingsPage::saveRetention(httpd::Request& r, std::string_view lang) {
  config::LogRetentionConfig want =
      logretention::FromForm([&r](std::string_view k) { return r.FormValue(std::string(k)); });
  auto applied = logretention::Apply(want, deps.ops.retention());
  // On success the value of Apply is itself the sentence to show; a failure is worded in the
  // page's language, which is what lang is needed for.
  if (applied) return {*applied};
  return {i18n::For(lang)->T("obs.flash.failed", {"err", applied.error().message()}), true};
}

void SettingsPage::handleLangPack(httpd::ResponseWriter& w, httpd::Request& r, bool install) {
  std::string code = trimmedField(r, "code");
  // The check comes before the code is built into a package name and a file name, so a value that
  // isn't in the list reaches neither.
  if (!offeredPack(code)) {
    return httpd::Redirect(
        w, r, std::string(kSettingsURL) + "?tab=languages&err=" + httpd::QueryEscape("Unknown language."),
        303);
  }
  std::string pkg = "brelvane-lang-" + code;
  std::string title = (install ? "Install language pack (" : "Remove language pack (") + code + ")";
  SettingsOps& ops = deps.ops;
  config::Store& cfg = deps.cfg;
  // The job holds references to the operations and the store, which must outlive it, and copies of
  // the values read from the request.
  auto j = deps.jobs.StartRefOnce(title, "lang", [&ops, &cfg, install, code, pkg](job::Job& log) -> base::Result<void> {
    if (install) {
      TRY(ops.aptInstall(log, {pkg}));
    } else {
      // A failed purge doesn't end the job, so the language file and the setting are still cleaned
      // up below.
      base::Ignore(ops.aptPurge(log, {pkg}));
      std::error_code ec;
      // With an error_code remove doesn't throw, and a file that is already gone is no error.
      std::filesystem::remove(cfg.Path("lang/" + code + ".json"), ec);
      // If the removed language was the default, the setting is cleared, so the configuration
      // doesn't go on naming a pack that was taken away.
      if (cfg.Get()->Panel.Language == code)
        base::Ignore(cfg.Update([](config::Config& c) { c.Panel.Language.clear(); }));
    }
    // The reload comes last so that it sees the files as changed above. Its failure is only a
    // warning: the packages are already changed, and the job still counts as done.
    if (auto reloaded = ops.reloadLanguages(); !reloaded)
      job::Stepf(log, "warning: language reload failed: {}", reloaded.error().message());
    return {};
  });
  jobResponse(w, r, j->ID, std::string(kSettingsURL) + "?tab=languages&job=" + j->ID);
}

void SettingsPage::saveACME(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string email = trimmedField(r, "email");
  bool staging = r.FormValue("staging") == "on";
  base::Ignore(deps.cfg.Update([&](config::Config& c) {
    c.ACME.Email = email;
    c.ACME.Staging = staging;
  }));
  SettingsOps& ops = deps.ops;
  auto j = deps.jobs.StartRef("Set up Let's Encrypt", "acme",
                              [&ops, email, staging](job::Job& log) -> base::Result<void> {
                                // The install comes first, and its failure ends the job before any
                                // registration is tried.
                                TRY(ops.acmeInstall(log));
                                // Without an address there is nothing to register, so the job ends
                                // successfully after the install.
                                if (email.empty()) return {};
                                return ops.acmeRegister(email, staging, log);
                              });
  jobResponse(w, r, j->ID, std::string(kSettingsURL) + "?job=" + j->ID);
}

}  // namespace panel::server
