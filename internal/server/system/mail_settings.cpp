/*
 * Turns the settings page's email and threshold forms into configuration values, stores them, and
 * sends mail with either the stored or the just-posted settings. Saving and testing share one
 * reader of the email form, so both refuse the same input with the same sentence: saving returns
 * it, while the test makes it the error of its job. The configuration is read through Get and
 * changed through Update, whose error becomes the text shown. The welcome mail goes out with the
 * stored settings and carries a link built from the panel's host and port.
 */
#include "internal/server/system/mail_settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <utility>

#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/notify/mailer.h"
#include "internal/server/jobreply.h"
#include "internal/server/respond.h"
#include "internal/server/userprefs.h"

namespace panel::server {
namespace {

constexpr std::string_view kWelcomeSubject = "Your account has been created";
constexpr std::string_view kTestMailSubject = "Brelvane Panel \u2014 test email";
constexpr std::string_view kTestMailBody =
    "This is a test message from your Brelvane Panel.\n\nIf you received this, the system email "
    "settings are working.";

// The welcome e-mail's body for the account name and the panel's address.
std::string welcomeBody(std::string_view name, std::string_view url) {
  return fmt::format(
      "Hello,\n\nYour hosting account \"{}\" has been created and is ready to use.\n\nSign in to "
      "the control panel here:\n{}\n\nIf you didn't expect this message, please contact your "
      "administrator.\n",
      name, url);
}

// Whether text holds an ASCII control character (tab included) or DEL: such a value would
// break the header or the SMTP command it ends up in.
bool hasControlChar(std::string_view text) {
  // The bytes are taken as unsigned char so that UTF-8 text passes: as signed values, bytes from
  // 0x80 up would be negative, count as below 0x20 and get any accented name refused.
  return std::any_of(text.begin(), text.end(),
                     [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

std::string trimmedForm(httpd::Request& r, std::string_view key) {
  return std::string(base::TrimSpace(r.FormValue(key)));
}

// The value when it is one of allowed, else def.
std::string oneOf(std::string value, std::initializer_list<std::string_view> allowed,
                  std::string_view def) {
  // The match is exact, case included, so "SMTP" gives the default and not "smtp".
  for (std::string_view a : allowed)
    if (value == a) return value;
  return std::string(def);
}

// A whole-number threshold field: bad, empty or negative input reads as 0, so it lands on lo.
int64_t clampedForm(httpd::Request& r, std::string_view key, int64_t lo, int64_t hi) {
  return std::clamp<int64_t>(atoi(r.FormValue(key)), lo, hi);
}

// A positive, finite real number, or nothing.
std::optional<double> positiveReal(std::string_view text) {
  double v = 0;
  // from_chars stops at the first character it can't use, so end is compared with the end of the
  // text: "2.5x" would otherwise pass as 2.5. It also accepts "inf", which only the isfinite test
  // keeps out.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) || v <= 0)
    return std::nullopt;
  return v;
}

}  // namespace

base::Result<void> MailSettings::sendMail(std::string_view to, std::string_view subject,
                                          std::string_view body) {
  // The mailer is built anew for each message, so saved settings apply from the next one on.
  return notify::Mailer::FromConfig(deps.cfg.Get()->Mailer).Send(to, subject, body);
}

base::Result<void> MailSettings::sendWelcomeEmail(std::string_view name, std::string_view address) {
  return sendMail(address, kWelcomeSubject, welcomeBody(name, panelURL()));
}

std::string MailSettings::panelURL() {
  // name and listen are views into this snapshot's strings, so c has to stay alive until the URL
  // is built.
  auto c = deps.cfg.Get();
  std::string_view name = base::TrimSpace(c->Panel.Hostname);
  std::string host(name.empty() ? std::string_view(c->Panel.MainIP) : name);
  // A colon means an IPv6 address, which needs brackets or its last group would read as a port:
  // 2001:db8::10 becomes [2001:db8::10].
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  // The panel answers on its own port (8443 unless set otherwise); without it the link opens
  // the web server's default site.
  std::string_view listen = c->Panel.Listen;
  // The last colon counts, because an IPv6 listen address has colons of its own: "[::]:9443" gives
  // 9443. Without a colon the link carries no port.
  size_t colon = listen.rfind(':');
  std::string_view port = colon == std::string_view::npos ? "" : listen.substr(colon + 1);
  std::string url = "https://" + host;
  if (!port.empty() && port != "443") url += ":" + std::string(port);
  return url;
}

// The header and command values are refused with control characters in them: the mailer
// strips line breaks from headers, but the stored settings must not carry them either.
mailerForm MailSettings::mailerFromForm(httpd::Request& r) {
  mailerForm f;
  config::MailerConfig& m = f.Mailer;
  m.From = trimmedForm(r, "mail_from");
  m.Transport = oneOf(trimmedForm(r, "mail_transport"), {"off", "smtp", "local"}, "off");
  m.Host = trimmedForm(r, "mail_host");
  m.Port = atoi(r.FormValue("mail_port"));
  // An unknown value reads as starttls, so "none" is stored only when it was posted as such.
  m.Security = oneOf(trimmedForm(r, "mail_security"), {"tls", "none", "starttls"}, "starttls");
  m.Username = trimmedForm(r, "mail_user");
  m.Password = r.FormValue("mail_pass");
  // The password itself is kept untrimmed, but a blank one means unchanged: the settings page is
  // told only whether a password is stored, so it can't post the old one back.
  if (base::TrimSpace(m.Password).empty()) m.Password = deps.cfg.Get()->Mailer.Password;

  // The first check that fails decides the sentence. The settings come back filled in even when
  // refused, so callers must look at Message before they use them.
  if (!m.From.empty() && (hasControlChar(m.From) || !validEmailAddr(m.From)))
    f.Message = "The From address doesn't look valid (for example: Panel <panel@example.com>).";
  else if (hasControlChar(m.Host))
    f.Message = "The SMTP server host must not contain control characters.";
  else if (m.Transport == "smtp" && m.Host.empty())
    f.Message = "Enter the SMTP server host for the SMTP transport.";
  else if (hasControlChar(m.Username))
    f.Message = "The SMTP username must not contain control characters.";
  return f;
}

std::string MailSettings::saveMailer(httpd::Request& r) {
  mailerForm f = mailerFromForm(r);
  if (!f.Message.empty()) return f.Message;
  // The section is replaced as a whole: a field the reader leaves unset is stored as its default,
  // not kept from before.
  auto saved = deps.cfg.Update([&f](config::Config& c) { c.Mailer = f.Mailer; });
  if (!saved) return "Could not save: " + saved.error().message();
  return "Email settings saved.";
}

void MailSettings::sendTestMailJob(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string to = trimmedForm(r, "test_to");
  // The request is read completely before the job starts, and the job gets its own copies, so it
  // doesn't depend on r after the reply.
  mailerForm f = mailerFromForm(r);
  auto j = deps.jobs.StartRef(
      "Send test email", "mailtest",
      [to, f = std::move(f)](job::Job& jobLog) -> base::Result<void> {
        // Bad input fails the job rather than the request, so it is reported the same way as a
        // delivery error. The recipient comes first, so its message wins over one about the form.
        if (to.empty() || !validEmailAddr(to)) return base::Err("enter a valid recipient address");
        if (!f.Message.empty()) return base::Err("{}", f.Message);
        notify::Mailer mailer = notify::Mailer::FromConfig(f.Mailer);
        if (!mailer.Enabled())
          return base::Err("email is off \u2014 choose Local or SMTP above, then test");
        jobLog.Printf("==> sending test email to {} via the {} transport\u2026", to,
                      base::Quote(base::TrimSpace(f.Mailer.Transport)));
        jobLog.Printf("==> using the settings currently on the form (save them to keep them)");
        TRY(mailer.Send(to, kTestMailSubject, kTestMailBody));
        jobLog.Printf("==> sent successfully to {}", to);
        return {};
      });
  jobResponse(w, r, j->ID, "/app/settings?tab=email&job=" + j->ID);
}

std::string MailSettings::saveNotifyThresholds(httpd::Request& r) {
  config::NotifyConfig n;
  // A field missing from the post is stored as its lower bound, not left as it was. That bound is
  // 1 because a stored zero means unset, and the threshold getters would answer with their
  // fallback.
  n.LimitPct = clampedForm(r, "limit_pct", 1, 100);
  n.DiskFreePct = clampedForm(r, "disk_free_pct", 1, 99);
  n.MemFreePct = clampedForm(r, "mem_free_pct", 1, 99);
  n.CertExpiryDays = clampedForm(r, "cert_days", 1, 365);
  n.DBConnPct = clampedForm(r, "db_conn_pct", 1, 100);
  n.MailQueueMax = clampedForm(r, "mail_queue_max", 1, 100000);
  std::optional<double> load = positiveReal(base::TrimSpace(r.FormValue("load_per_core")));
  auto saved = deps.cfg.Update([&n, load](config::Config& c) {
    // A load figure that is missing or unusable keeps the stored one, taken from the configuration
    // being updated, since this field has no lower bound to land on.
    n.LoadPerCore = load.value_or(c.Notify.LoadPerCore);
    c.Notify = n;
  });
  if (!saved) return "Could not save: " + saved.error().message();
  return "Notification thresholds saved.";
}

}  // namespace panel::server
