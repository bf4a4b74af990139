#pragma once
// The panel's own e-mail settings on the server side: the posted email form of the settings
// page read into `mailer` settings with the message that refuses it. The welcome e-mail, the
// test e-mail job and the forms are handled by Server methods (sendWelcomeEmail,
// mailerFromForm, saveMailer, sendTestMailJob, saveNotifyThresholds in server.h); the settings page
// routes its posted "form" values "email", "email-test" and "notify" to them.
//
//   mailerForm f = srv.mailerFromForm(r);
//   if (!f.Message.empty()) return f.Message;  // nothing saved

#include <string>

#include "internal/config/config.h"

namespace panel::server {

// The email form as read: the settings (with the stored password when the form's is blank) and
// the sentence that refuses them, empty when the form is acceptable.
struct mailerForm {
  config::MailerConfig Mailer;
  std::string Message;
};

}  // namespace panel::server
