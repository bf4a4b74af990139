// The system area: the mail settings of the panel's own messages (welcome mail, notices).

#include "internal/server/server.h"
#include "internal/server/system/mail_settings.h"
#include "internal/server/wire/wire.h"

namespace panel::server {

base::Result<void> sendWelcomeMail(Server& s, std::string_view name, std::string_view address) {
  return s.mailSettings->sendWelcomeEmail(name, address);
}

void wireSystem(Server& s) {
  s.mailSettings = std::make_unique<MailSettings>(MailSettingsDeps{.cfg = s.cfg, .jobs = *s.jobs});
}

}  // namespace panel::server
