#pragma once
// The settings page (section "settings", "/app/settings"): a card of server facts and eight
// tabs of panel-wide and host settings. Every form posts to the same path with `form` naming
// it and `tab` the tab to come back to. The ACME account and the language packs start jobs;
// every other form is saved in the request by one saver, whose sentence comes back as the
// page's notice. A refused form is shown again at once with its input kept and the refusal
// above it; a saved one redirects back to its tab.
//
//   SettingsPage page({.kit = kit, .cfg = cfg, .jobs = jobs, .host = host, .mail = mail,
//                      .ops = SettingsOps::Host(...)});
//   section("settings", page(settingsPage, &SettingsPage::handleSettings));

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/job/manager.h"
#include "internal/logretention/logretention.h"
#include "internal/system/admin.h"
#include "internal/web/page.h"
#include "internal/web/views.h"

namespace panel::server {

class PageKit;
class HostSettings;
class MailSettings;

// The eight tabs of the page, in order; the first is the default.
inline constexpr std::string_view kSettingsTabs[] = {"general", "time",   "identity", "acme",
                                                     "email",   "notify", "logs",     "languages"};

// The logs tab's form as shown.
struct RetentionView {
  std::string Frequency;
  int64_t KeepN = 0;
  bool Compress = false;
  int64_t JournaldMaxMB = 0;
  int64_t JournaldDays = 0;

  template <class V>
  void fields(V& v) {
    v("Frequency", Frequency, "");
    v("KeepN", KeepN, "");
    v("Compress", Compress, "");
    v("JournaldMaxMB", JournaldMaxMB, "");
    v("JournaldDays", JournaldDays, "");
  }
};

// The body of the template "settings".
struct SettingsView {
  std::string ActiveTab;
  std::vector<std::string> JailProfiles;
  std::vector<std::string> PHPVersions;
  RetentionView Retention;
  bool JailDefault = false;
  std::string DefaultJailProfile;
  std::string DefaultPHP;
  std::string DefaultLang;
  std::vector<web::LangOption> InstalledLangs;  // added to the template data by hand
  std::vector<web::LangPackRow> LangPacks;      // likewise
  std::string Hostname;
  std::string MainIP;
  std::string Timezone;
  bool NTP = false;
  std::vector<std::string> Timezones;
  bool HasLogo = false;
  std::string RestrictedUsernames;
  std::vector<std::string> ReservedBuiltins;
  std::string Listen;
  std::vector<std::string> IPs;
  std::string TLSMode;
  std::vector<std::string> AdminUsers;
  std::string ACMEEmail;
  bool ACMEStaging = false;
  bool ACMEInstalled = false;
  bool ACMEReady = false;
  std::string MailFrom;
  std::string MailTransport;
  std::string MailHost;
  int64_t MailPort = 0;
  std::string MailSecurity;
  std::string MailUser;
  bool MailPassSet = false;
  int64_t NLimitPct = 0;
  int64_t NDiskFreePct = 0;
  double NLoadPerCore = 0;
  int64_t NMemFreePct = 0;
  int64_t NCertDays = 0;
  int64_t NDBConnPct = 0;
  int64_t NMailQueueMax = 0;
  // The tab whose form was refused, so that the page shows it with what was typed.
  std::string Refused;
  // The notice at the top of the tabbed card, and the job the page follows.
  std::string Flash;
  std::string Err;
  std::string JobID;
  std::string JobTitle;
  // The lists as the page prints them.
  std::string IPsText;
  std::string AdminUsersText;
  std::string ReservedText;
  std::string MailPortText;

  template <class V>
  void fields(V& v) {
    v("ActiveTab", ActiveTab, "");
    v("JailProfiles", JailProfiles, "");
    v("PHPVersions", PHPVersions, "");
    v("Retention", Retention, "");
    v("JailDefault", JailDefault, "");
    v("DefaultJailProfile", DefaultJailProfile, "");
    v("DefaultPHP", DefaultPHP, "");
    v("DefaultLang", DefaultLang, "");
    v("Hostname", Hostname, "");
    v("MainIP", MainIP, "");
    v("Timezone", Timezone, "");
    v("NTP", NTP, "");
    v("Timezones", Timezones, "");
    v("HasLogo", HasLogo, "");
    v("RestrictedUsernames", RestrictedUsernames, "");
    v("ReservedBuiltins", ReservedBuiltins, "");
    v("Listen", Listen, "");
    v("IPs", IPs, "");
    v("TLSMode", TLSMode, "");
    v("AdminUsers", AdminUsers, "");
    v("ACMEEmail", ACMEEmail, "");
    v("ACMEStaging", ACMEStaging, "");
    v("ACMEInstalled", ACMEInstalled, "");
    v("ACMEReady", ACMEReady, "");
    v("MailFrom", MailFrom, "");
    v("MailTransport", MailTransport, "");
    v("MailHost", MailHost, "");
    v("MailPort", MailPort, "");
    v("MailSecurity", MailSecurity, "");
    v("MailUser", MailUser, "");
    v("MailPassSet", MailPassSet, "");
    v("NLimitPct", NLimitPct, "");
    v("NDiskFreePct", NDiskFreePct, "");
    v("NLoadPerCore", NLoadPerCore, "");
    v("NMemFreePct", NMemFreePct, "");
    v("NCertDays", NCertDays, "");
    v("NDBConnPct", NDBConnPct, "");
    v("NMailQueueMax", NMailQueueMax, "");
    v("Refused", Refused, "");
    v("Flash", Flash, "");
    v("Err", Err, "");
    v("JobID", JobID, "");
    v("JobTitle", JobTitle, "");
    v("IPsText", IPsText, "");
    v("AdminUsersText", AdminUsersText, "");
    v("ReservedText", ReservedText, "");
    v("MailPortText", MailPortText, "");
  }
};

// One saver's outcome: the sentence shown and whether it reports a refusal or failure.
struct SettingsNotice {
  std::string Text;
  bool Failed = false;
};

// What the page reads of the host and does to it; Host() is the real thing, tests replace
// entries.
struct SettingsOps {
  std::function<std::vector<std::string>()> jailProfiles;
  std::function<std::vector<std::string>()> phpVersions;
  std::function<system::TimeInfo()> timeStatus;
  std::function<std::vector<std::string>()> timezones;
  std::function<bool()> acmeInstalled;
  std::function<bool(bool staging)> acmeRegistered;
  std::function<base::Result<void>(base::Writer& log)> acmeInstall;
  std::function<base::Result<void>(std::string_view email, bool staging, base::Writer& log)>
      acmeRegister;
  std::function<base::Result<void>(base::Writer& log, const std::vector<std::string>& pkgs)>
      aptInstall;
  std::function<base::Result<void>(base::Writer& log, const std::vector<std::string>& pkgs)>
      aptPurge;
  // Loads the catalogs of the lang directory again and rebuilds the templates.
  std::function<base::Result<void>()> reloadLanguages;
  // The files and commands of the log retention apply.
  std::function<logretention::Deps()> retention;
  // root's authorized_keys.
  std::string rootKeys = "/root/.ssh/authorized_keys";
};

struct SettingsPageDeps {
  PageKit& kit;
  config::Store& cfg;
  job::Manager& jobs;
  HostSettings& host;
  MailSettings& mail;
  SettingsOps ops;
};

class SettingsPage {
 public:
  explicit SettingsPage(SettingsPageDeps deps) : deps(std::move(deps)) {}

  void handleSettings(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  // The notice of the posted form; an empty text for a form it does not know.
  SettingsNotice settingsSave(httpd::Request& r, const web::Page& page);
  SettingsNotice saveProvisioning(httpd::Request& r, std::string_view actor);
  SettingsNotice saveRestrictedUsernames(httpd::Request& r);
  SettingsNotice saveDefaultLang(httpd::Request& r);
  SettingsNotice saveRetention(httpd::Request& r, std::string_view lang);
  // Starts the install or removal job of a language pack (lane "lang") and answers.
  void handleLangPack(httpd::ResponseWriter& w, httpd::Request& r, bool install);
  // Stores the ACME account's e-mail and directory, starts the job (lane "acme") and answers.
  void saveACME(httpd::ResponseWriter& w, httpd::Request& r);

  // The page body from the configuration and the host.
  SettingsView view(std::string_view tab);

  SettingsOps& ops() { return deps.ops; }

 private:
  SettingsPageDeps deps;
};

}  // namespace panel::server
