/*
 * Turns posted forms into configuration changes and background jobs, and gathers the state of the
 * mail server into the body that the page template renders. handleMailServer is the entry: a POST
 * first goes through handleMailServerPost, which picks a branch by the action field and either
 * answers the request or returns false, so that the page is rendered in the same response. Relay
 * and host name input is checked before the configuration is touched. The save comes before the
 * job that applies it, because deps.apply is handed a log and no settings.
 */
#include "internal/server/mail/mailserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

#include "internal/base/strings.h"
#include "internal/httpd/mux.h"
#include "internal/i18n/i18n.h"
#include "internal/job/manager.h"
#include "internal/mail/maildns.h"
#include "internal/mail/mailip.h"
#include "internal/mail/manager.h"
#include "internal/mail/stack.h"
#include "internal/netcfg/bind.h"
#include "internal/server/jobreply.h"
#include "internal/server/page_kit.h"

namespace panel::server {
namespace {

// The copy is made before the full expression ends, so the result stays valid even if
// PostFormValue returns a temporary.
std::string trimmed(httpd::Request& r, std::string_view key) {
  return std::string(base::TrimSpace(r.PostFormValue(key)));
}

// Reads one whole decimal number and gives 0 for what it cannot use: blank text, "12abc", "-5",
// "+5" or a value too large for int64_t. The caller cannot tell a typed 0 from bad input.
int64_t atoiNonNeg(std::string_view s) {
  s = base::TrimSpace(s);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n < 0) return 0;
  return n;
}

bool hasControl(std::string_view s) {
  // Where char is signed, a UTF-8 byte such as 0xc3 would be negative and compare below 0x20; the
  // cast keeps accented text from being refused.
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::vector<std::string> splitNets(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ';') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is emptied before the next entry is
      // collected.
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last entry has no separator after it when the text ends there.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// addr/prefix with the host bits cleared; nothing when it does not parse.
std::optional<std::string> network(std::string_view addr, std::string_view prefix) {
  int bits = 0;
  auto [end, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), bits);
  if (prefix.empty() || ec != std::errc() || end != prefix.data() + prefix.size()) return {};
  std::string a(addr);
  unsigned char buf[16] = {};
  int family = a.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  int width = family == AF_INET6 ? 128 : 32;
  if (bits < 0 || bits > width || ::inet_pton(family, a.c_str(), buf) != 1) return {};
  for (int i = 0; i < width / 8; ++i) {
    int keep = std::clamp(bits - i * 8, 0, 8);
    buf[i] &= static_cast<unsigned char>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, buf, text, sizeof text);
  return std::string(text) + "/" + std::to_string(bits);
}

// Goes to bytes and back, so that different spellings of one address come out alike:
// "2001:DB8:0:0::1" becomes "2001:db8::1". buf is sized for the longer, 16 byte IPv6 form.
std::optional<std::string> canonicalIP(std::string_view s) {
  std::string a(s);
  unsigned char buf[16] = {};
  char text[INET6_ADDRSTRLEN] = {};
  for (int family : {AF_INET, AF_INET6})
    if (::inet_pton(family, a.c_str(), buf) == 1) {
      ::inet_ntop(family, buf, text, sizeof text);
      return std::string(text);
    }
  return {};
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  // The separator is put in front of an entry once out holds text, so a single entry gets none.
  for (const std::string& s : v) out += (out.empty() ? "" : std::string(sep)) + s;
  return out;
}

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::string>> cleanTrustedNets(
    std::string_view text) {
  // Repeated entries are kept. Refused ones are returned as typed, so that saveMailRelay can quote
  // them in its message.
  std::vector<std::string> clean, bad;
  for (const std::string& e : splitNets(text)) {
    size_t slash = e.find('/');
    std::optional<std::string> got =
        slash == std::string::npos
            ? canonicalIP(e)
            : network(std::string_view(e).substr(0, slash), std::string_view(e).substr(slash + 1));
    if (got)
      clean.push_back(*got);
    else
      bad.push_back(e);
  }
  return {clean, bad};
}

std::string mailStackVersion(std::string_view output) {
  for (const std::string& w : base::Fields(output)) {
    std::string_view v = w;
    // The word "(v3.7.11)," loses "(" and "v" here and "," and ")" in the next loop, which leaves
    // "3.7.11".
    while (!v.empty() && std::string_view("v,()").find(v.front()) != std::string_view::npos)
      v.remove_prefix(1);
    while (!v.empty() && std::string_view("v,()").find(v.back()) != std::string_view::npos)
      v.remove_suffix(1);
    // Asking for a leading digit and a dot passes over words such as "#2" or a bare "4".
    if (!v.empty() && v.front() >= '0' && v.front() <= '9' && v.find('.') != std::string_view::npos)
      return std::string(v);
  }
  return "";
}

bool validSmarthost(std::string_view s) {
  // Once there is a colon, what follows the last one must be a port: "smtp.example.net:" is
  // refused, not read as a host without a port.
  if (size_t colon = s.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = s.substr(colon + 1);
    int n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535)
      return false;
    s = s.substr(0, colon);
  }
  return mail::ValidHostName(s);
}

// Starts work as a job and replies with its ID and the address to go on to. work may run after the
// handler has returned, so it must own what it uses and not refer to the request or to locals.
// back may already hold a query: "/app/mailserver?tab=stack" gets "&job=", plain "/app/mailserver"
// gets "?job=".
void MailServerPage::startJob(httpd::ResponseWriter& w, httpd::Request& r, const std::string& title,
                              std::function<base::Result<void>(base::Writer&)> work,
                              const std::string& back) {
  auto j = deps.jobs.StartRef(title, "mail",
                              [work = std::move(work)](job::Job& log) { return work(log); });
  std::string sep = back.find('?') == std::string::npos ? "?" : "&";
  jobResponse(w, r, j->ID, back + sep + "job=" + j->ID);
}

// A failed save starts no job and sends the error back in the query. Both outcomes answer the
// request, hence true either way. The callers' lambdas refer to their own locals, so change must
// not be kept beyond this call.
bool MailServerPage::saveThenApply(httpd::ResponseWriter& w, httpd::Request& r,
                                   const std::function<void(config::Config&)>& change,
                                   const std::string& back) {
  if (auto saved = deps.cfg.Update(change); !saved) {
    std::string sep = back.find('?') == std::string::npos ? "?" : "&";
    httpd::Redirect(w, r, back + sep + "err=" + httpd::QueryEscape(saved.error().message()), 303);
    return true;
  }
  startJob(w, r, "Apply mail settings", deps.apply, back);
  return true;
}

void MailServerPage::mailBindAction(httpd::ResponseWriter& w, httpd::Request& r) {
  std::vector<std::string> ips = deps.hostIPs ? deps.hostIPs() : std::vector<std::string>{};
  // The host's addresses are passed along because the posted value is judged against them; an
  // address the host does not have ends up as the binding to all IPs.
  std::string bind = netcfg::normServiceBind(r.PostFormValue("mail_bind"), ips);
  if (auto saved = deps.cfg.Update([&](config::Config& c) { c.Network.MailBind = bind; }); !saved) {
    httpd::Redirect(
        w, r, "/app/mailserver?tab=settings&err=" + httpd::QueryEscape(saved.error().message()),
        303);
    return;
  }
  auto cfg = deps.cfg.Get();
  std::string label = netcfg::bindLabel(bind, *cfg);
  // label is captured by value because the job may outlive this call. It also holds this, so the
  // page object must outlive the job.
  auto j = deps.jobs.StartRef(
      "Apply mail IP binding", "mail", [this, label](job::Job& log) -> base::Result<void> {
        (void)log.Write("==> mail bind: " + label + "\n");
        // The binding is already saved at this point, so a failed apply becomes a log line and the
        // DNS records and the firewall still follow. The job therefore ends without an error.
        if (auto applied = deps.apply(log); !applied)
          (void)log.Write("!! mail apply: " + applied.error().message() + "\n");
        if (deps.reapplyMailDNS) deps.reapplyMailDNS(log);
        if (deps.reapplyFirewall) deps.reapplyFirewall(log);
        return {};
      });
  jobResponse(w, r, j->ID, "/app/mailserver?tab=settings&job=" + j->ID);
}

// Checks the networks, then the host, then the user and password, and saves them in one update, so
// one refused field leaves the others unsaved too.
void MailServerPage::saveMailRelay(httpd::ResponseWriter& w, httpd::Request& r,
                                   const std::string& lang) {
  auto catalog = i18n::For(lang);
  const std::string back = "/app/mailserver?tab=settings&sec=relay";
  auto [clean, bad] = cleanTrustedNets(r.PostFormValue("trusted_nets"));
  if (!bad.empty()) {
    std::string msg = catalog->T("mail.trusted_bad", {"entries", join(bad, ", ")});
    httpd::Redirect(w, r, back + "&err=" + httpd::QueryEscape(msg), 303);
    return;
  }
  std::string host = trimmed(r, "smarthost"), user = trimmed(r, "smarthost_user");
  // Not trimmed, since blanks at the ends may belong to the password.
  std::string pass = r.PostFormValue("smarthost_pass");
  std::string err;
  // A blank host passes and clears the relay. The user and password have no format to check, so
  // they are tested for line breaks and other control characters.
  if (!host.empty() && !validSmarthost(host))
    err = catalog->T("mail.smarthost_bad");
  else if (hasControl(user) || hasControl(pass))
    err = catalog->T("mail.relay_control");
  if (!err.empty()) {
    httpd::Redirect(w, r, back + "&err=" + httpd::QueryEscape(err), 303);
    return;
  }
  saveThenApply(
      w, r,
      [&](config::Config& c) {
        c.Mail.TrustedNets = join(clean, " ");
        c.Mail.Smarthost = host;
        c.Mail.SmarthostUser = user;
        // The page body does not carry the stored password, so a blank field means unchanged. A
        // blank user, by contrast, is saved as blank.
        if (!pass.empty()) c.Mail.SmarthostPass = pass;
      },
      back);
}

// An action not named here goes to deps.extraPost when that is set; without it the page is
// rendered as for a GET.
bool MailServerPage::handleMailServerPost(httpd::ResponseWriter& w, httpd::Request& r,
                                          const web::Page& page, BLResult& bl, std::string& tab) {
  auto catalog = i18n::For(page.Lang);
  std::string action = r.PostFormValue("action");
  if (action == "install") {
    // Both cases run the same deps.install; the answer changes just the job's title.
    bool installed = deps.installed && deps.installed();
    startJob(w, r, installed ? "Regenerate mail configuration" : "Install mail server",
             deps.install, "/app/mailserver");
    return true;
  }
  if (action == "save") {
    std::string host = trimmed(r, "hostname");
    for (char& c : host)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The check and the save both use the result of withoutDot. A blank name skips the check and
    // is stored as blank.
    if (!host.empty() && !mail::ValidHostName(mail::withoutDot(host))) {
      httpd::Redirect(
          w, r,
          "/app/mailserver?tab=settings&err=" + httpd::QueryEscape(catalog->T("mail.hostname_bad")),
          303);
      return true;
    }
    host = mail::withoutDot(host);
    return saveThenApply(
        w, r, [&](config::Config& c) { c.Mail.Hostname = host; }, "/app/mailserver");
  }
  if (action == "switch") {
    mail::MailStack target = mail::StackByKey(trimmed(r, "target"));
    if (!target.Ready || !deps.switchStack) {
      httpd::Redirect(w, r, "/app/mailserver?tab=stack", 303);
      return true;
    }
    // The job gets the key of the stack that was found, not the posted text, and owns a copy
    // because target is gone once this function returns.
    startJob(
        w, r, "Switch mail stack",
        [this, key = target.Key](base::Writer& log) { return deps.switchStack(key, log); },
        "/app/mailserver?tab=stack");
    return true;
  }
  if (action == "uninstall") {
    std::string user = page.ActingAs.empty() ? page.User : page.ActingAs;
    std::string password = r.PostFormValue("admin_password");
    // A blank user, a blank password or an absent checkPassword refuses the removal before a job
    // exists. The short code in err is replaced by translated text in handleMailServer.
    if (user.empty() || password.empty() || !deps.checkPassword ||
        !deps.checkPassword(r, user, password)) {
      httpd::Redirect(w, r, "/app/mailserver?tab=stack&err=wrong-password", 303);
      return true;
    }
    startJob(w, r, "Remove mail server", deps.uninstall, "/app/mailserver?tab=stack");
    return true;
  }
  if (action == "managesieve") {
    // Browsers leave an unticked checkbox out of the form, so a missing field means off.
    bool on = r.PostFormValue("managesieve") == "on";
    return saveThenApply(
        w, r, [on](config::Config& c) { c.Mail.ManageSieve = on; }, "/app/mailserver?tab=stack");
  }
  if (action == "mail-bind") {
    mailBindAction(w, r);
    return true;
  }
  if (action == "policy") {
    bool spf = r.PostFormValue("reject_on_spf_fail") == "on";
    bool quota = r.PostFormValue("reject_on_quota") == "on";
    bool verify = r.PostFormValue("verify_sender_headers") == "on";
    // Bad input reads as 0 in both fields but has different effects: "-5" stores a limit of 0,
    // while "abc" as the message size leaves the stored size alone.
    int64_t limit = atoiNonNeg(r.PostFormValue("send_limit_per_hour"));
    int64_t maxMB = atoiNonNeg(r.PostFormValue("max_message_mb"));
    return saveThenApply(
        w, r,
        [&](config::Config& c) {
          c.Mail.RejectOnSPFFail = spf;
          c.Mail.RejectOnQuota = quota;
          c.Mail.VerifySenderHeaders = verify;
          c.Mail.SendLimitPerHour = limit;
          if (maxMB > 0) c.Mail.MaxMessageMB = maxMB;
        },
        "/app/mailserver?tab=settings&sec=policy");
  }
  if (action == "relay") {
    saveMailRelay(w, r, page.Lang);
    return true;
  }
  if (action == "save_blacklists") {
    // Kept as typed apart from blanks at the ends; it is split into zones when a check is made. No
    // mail job follows this save.
    std::string text(base::TrimSpace(r.PostFormValue("blacklists")));
    (void)deps.cfg.Update([&](config::Config& c) { c.Mail.Blacklists = text; });
    tab = "blacklists";
    return false;
  }
  if (action == "check_blacklists") {
    std::string ip = deps.sendIP ? deps.sendIP() : "";
    std::vector<std::string> ips;
    // With no known sending address the check gets an empty list instead of a blank address.
    if (!ip.empty()) ips.push_back(ip);
    if (deps.checkBlacklists)
      bl.rows = deps.checkBlacklists(ips, mail::blacklistZones(deps.cfg.Get()->Mail.Blacklists));
    bl.checked = true;
    tab = "blacklists";
    return false;
  }
  if (deps.extraPost) return deps.extraPost(w, r, action, page);
  return false;
}

void MailServerPage::handleMailServer(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  BLResult bl;
  std::string tab;
  if (r.Method == "POST" && handleMailServerPost(w, r, page, bl, tab)) return;
  auto catalog = i18n::For(page.Lang);
  // Read after the POST has been handled, so the page shows a blocklist text that was saved in
  // this same request.
  auto cfg = deps.cfg.Get();
  mail::MailStack active = mail::StackByKey(cfg->Mail.Stack);
  std::string version;
  if (deps.run) {
    // postconf prints the bare version and exim4 a longer text; mailStackVersion copes with both.
    // If the command fails the version stays blank and the page still renders.
    auto out = active.MTA == "postfix" ? deps.run("postconf", {"-h", "mail_version"})
                                       : deps.run("exim4", {"--version"});
    if (out) version = mailStackVersion(*out);
  }
  auto q = r.URL.Query();
  std::string sec(base::TrimSpace(q.Get("sec")));
  if (sec != "relay" && sec != "policy") sec = "network";
  // A tab set by a blocklist action wins over the one in the query.
  if (tab.empty()) tab = std::string(base::TrimSpace(q.Get("tab")));
  std::vector<std::string> tabs = {"overview", "stack", "settings"};
  // The order of these two tabs is fixed here, whatever the order in deps.extraTabs.
  for (const char* extra : {"webmail", "queue"})
    if (std::find(deps.extraTabs.begin(), deps.extraTabs.end(), extra) != deps.extraTabs.end())
      tabs.push_back(extra);
  tabs.push_back("blacklists");
  // Checked against the list just built, so a tab that is not offered on this server falls back to
  // the overview.
  if (std::find(tabs.begin(), tabs.end(), tab) == tabs.end()) tab = "overview";
  tmpl::List tabList;
  for (const std::string& t : tabs)
    tabList.push_back(tmpl::Map{{"key", t}, {"label", catalog->T("mail.tab_" + t)}});

  tmpl::List stacks;
  for (const mail::MailStack& s : mail::MailStacks()) {
    tmpl::List traits;
    for (const mail::StackTrait& t : s.Traits)
      traits.push_back(tmpl::Map{{"Label", t.Label}, {"Value", t.Value}});
    stacks.push_back(tmpl::Map{{"Key", s.Key},
                               {"Title", s.Title},
                               {"Summary", s.Summary},
                               {"Traits", std::move(traits)},
                               {"Tradeoff", s.Tradeoff},
                               {"Active", s.Key == active.Key},
                               {"Ready", s.Ready}});
  }
  std::vector<std::string> netList = mail::ParseTrustedNets(cfg->Mail.TrustedNets);
  std::string blText(base::TrimSpace(cfg->Mail.Blacklists));
  // For display: the defaults are listed one per line and the configuration is left as it is.
  if (blText.empty()) blText = join(mail::defaultBlacklistZones(), "\n");
  tmpl::List blRows;
  int64_t listed = 0, unavailable = 0;
  for (const mail::BLRow& row : bl.rows) {
    if (row.Listed) ++listed;
    // A row that is both listed and unavailable counts as listed, so no row is counted twice.
    if (!row.Listed && row.Unavailable) ++unavailable;
    blRows.push_back(tmpl::Map{{"IP", row.IP},
                               {"Zone", row.Zone},
                               {"Listed", row.Listed},
                               {"Unavailable", row.Unavailable},
                               {"Detail", row.Detail},
                               {"DelistURL", row.DelistURL}});
  }
  std::vector<std::string> checkIPs;
  if (std::string ip = deps.sendIP ? deps.sendIP() : ""; !ip.empty()) checkIPs.push_back(ip);
  std::vector<std::string> ips = deps.hostIPs ? deps.hostIPs() : std::vector<std::string>{};
  int64_t boxes = 0;
  // If the mailboxes cannot be listed the count stays 0 and the page is still shown.
  if (auto all = deps.mail.List()) boxes = static_cast<int64_t>(all->size());
  std::string jobID(base::TrimSpace(q.Get("job"))), jobTitle;
  // An ID the job manager does not know is dropped, so the page does not refer to a job that
  // cannot be found.
  if (!jobID.empty()) {
    if (auto j = deps.jobs.Get(jobID))
      jobTitle = j->Title;
    else
      jobID.clear();
  }
  std::string err(base::TrimSpace(q.Get("err")));
  if (err == "wrong-password") err = catalog->T("mail.wrong_password");
  bool installed = deps.installed && deps.installed();
  tmpl::Map body{{"Installed", installed},
                 // The programs are on the host but the panel has not set them up yet.
                 {"NeedsSetup", installed && !cfg->Mail.Installed},
                 {"Running", deps.running && deps.running()},
                 {"Version", version},
                 {"SettingsSec", sec},
                 {"Hostname", mail::serverMailHost(*cfg)},
                 {"MaxMessageMB", cfg->Mail.MaxMessageMB},
                 {"Smarthost", cfg->Mail.Smarthost},
                 {"SmarthostUser", cfg->Mail.SmarthostUser},
                 {"TrustedNets", cfg->Mail.TrustedNets},
                 {"TrustedNetList", tmpl::List(netList.begin(), netList.end())},
                 {"Flash", std::string(base::TrimSpace(q.Get("flash")))},
                 {"Err", err},
                 {"Mailboxes", boxes},
                 {"Stack", active.Key},
                 {"Stacks", std::move(stacks)},
                 {"ManageSieve", cfg->Mail.ManageSieve},
                 {"Tab", tab},
                 {"Tabs", std::move(tabList)},
                 {"Blacklists", blText},
                 {"BLCheckIPs", tmpl::List(checkIPs.begin(), checkIPs.end())},
                 {"BLChecked", bl.checked},
                 {"BLResults", std::move(blRows)},
                 {"BLListed", listed},
                 {"BLUnavail", unavailable},
                 {"RejectOnSPFFail", cfg->Mail.RejectOnSPFFail},
                 {"RejectOnQuota", cfg->Mail.RejectOnQuota},
                 {"VerifySenderHeaders", cfg->Mail.VerifySenderHeaders},
                 {"SendLimitPerHour", cfg->Mail.SendLimitPerHour},
                 {"ClamAV", cfg->Mail.ClamAV},
                 {"ClamAVInstalled", mail::ClamAVInstalled()},
                 {"WebmailOn", cfg->Webmail.Enabled},
                 {"MailBind", cfg->Network.MailBind},
                 {"ServerIP4s", tmpl::List(ips.begin(), ips.end())},
                 {"JobID", jobID},
                 {"JobTitle", jobTitle}};
  if (deps.webmailView) body["Webmail"] = deps.webmailView();
  page.Body = std::move(body);
  deps.kit.render(w, "mailserver", page);
}

}  // namespace panel::server
