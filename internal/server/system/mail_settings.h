#pragma once
// The panel's own e-mail: sending with the current mailer settings, the welcome e-mail of a new
// account, and the settings page's forms: the posted email form read into `mailer` settings
// with the message that refuses it, the test e-mail job and the notification thresholds. The
// settings page routes its posted "form" values "email", "email-test" and "notify" here.
//
//   MailSettings mail({.cfg = cfg, .jobs = jobs});
//   mailerForm f = mail.mailerFromForm(r);
//   if (!f.Message.empty()) return f.Message;  // nothing saved

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/job/manager.h"

namespace panel::server {

// The email form as read: the settings (with the stored password when the form's is blank) and
// the sentence that refuses them, empty when the form is acceptable.
struct mailerForm {
  config::MailerConfig Mailer;
  std::string Message;
};

struct MailSettingsDeps {
  config::Store& cfg;
  job::Manager& jobs;
};

class MailSettings {
 public:
  explicit MailSettings(MailSettingsDeps deps) : deps(deps) {}

  // Sends with the current mailer settings.
  base::Result<void> sendMail(std::string_view to, std::string_view subject, std::string_view body);
  base::Result<void> sendWelcomeEmail(std::string_view name, std::string_view address);
  // "https://" and the panel's host name, or its main address when it has none.
  std::string panelURL();
  // The posted email form (the stored password when none was typed) with the message that
  // refuses it.
  mailerForm mailerFromForm(httpd::Request& r);
  // The save functions return the sentence the settings page shows.
  std::string saveMailer(httpd::Request& r);
  // Starts the job "Send test email" (lane "mailtest") with the form's settings, nothing saved,
  // and answers with the job reply.
  void sendTestMailJob(httpd::ResponseWriter& w, httpd::Request& r);
  std::string saveNotifyThresholds(httpd::Request& r);

 private:
  MailSettingsDeps deps;
};

}  // namespace panel::server
