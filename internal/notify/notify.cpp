/*
 * Delivers short notifications to panel users. One table ties a category to its profile switch and
 * form field; the check before a delivery and the two forms that set switches all walk it. A
 * delivery runs in a fixed order: choose the user, load the profile, test the switch, append to
 * the stored feed under a mutex, publish on the bus, then mail. The hooks for finished jobs and
 * antivirus scans compose their texts and feed them into that same path. A failed save or mail is
 * logged and does not stop the steps after it.
 */
#include "internal/notify/notify.h"

#include <array>

#include "internal/base/go_format.h"
#include "internal/base/log.h"
#include "internal/codec/codec.h"
#include "internal/notify/mailer.h"

namespace panel::notify {

namespace {

constexpr std::string_view kFeedKind = "notifications";
constexpr std::string_view kProfileKind = "profiles";

struct Switch {
  std::string_view category;
  std::string_view field;  // the form field, as the profile's TOML key
  bool model::Notifications::*member;
  bool userForm;  // set by the account-user form, else by the administrator form
};

using N = model::Notifications;
// The count is written out, so it has to change together with the rows. With a row too few, the
// last entry would be zero-filled, and applyAdminNotify would write through its null member
// pointer.
constexpr std::array<Switch, 22> kSwitches = {{
    {"limits", "limits_warn", &N::LimitsWarn, true},
    {"site_down", "site_down", &N::SiteDown, true},
    {"virus", "virus_found", &N::VirusFound, true},
    {"my_cert", "my_cert_expiry", &N::MyCertExpiry, true},
    {"acct_suspended", "account_suspended", &N::AccountSuspended, true},
    {"acct_security", "account_security", &N::AccountSecurity, true},
    {"service_down", "service_down", &N::ServiceDown, false},
    {"disk_low", "disk_low", &N::DiskLow, false},
    {"load_high", "load_high", &N::LoadHigh, false},
    {"cert_expiry", "cert_expiry", &N::CertExpiry, false},
    {"reboot", "reboot", &N::Reboot, false},
    {"virus_any", "virus_any", &N::VirusAny, false},
    {"admin_security", "admin_security", &N::AdminSecurity, false},
    {"acct_audit", "account_audit", &N::AccountAudit, false},
    {"job_failed", "job_failed", &N::JobFailed, false},
    {"panel_health", "panel_health", &N::PanelHealth, false},
    {"web_problem", "web_problem", &N::WebProblem, false},
    {"db_problem", "db_problem", &N::DBProblem, false},
    {"dns_problem", "dns_problem", &N::DNSProblem, false},
    {"mail_problem", "mail_problem", &N::MailProblem, false},
    {"system_health", "system_health", &N::SystemHealth, false},
    {"updates", "updates", &N::Updates, false},
}};

// A field the form lacks comes back as something other than "on" and so clears its switch. Callers
// therefore pass the whole form, not just the fields that changed.
void applySwitches(model::Notifications& n, const FormValue& form, bool userForm) {
  for (const Switch& s : kSwitches)
    if (s.userForm == userForm) n.*s.member = form(s.field) == "on";
}

// Digits come out lowest first and each goes in front: 71 gives 'z' (71 % 36 = 35), then '1', so
// "1z". The do-while makes 0 yield "0" instead of an empty string.
std::string base36(uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v % 36]);
    v /= 36;
  } while (v != 0);
  return out;
}

// The list is never empty, which is what lets notifyUser take front() without a check.
std::vector<std::string> adminsOf(const config::Config& c) {
  if (c.Auth.AdminUsers.empty()) return {"root"};
  return c.Auth.AdminUsers;
}

}  // namespace

bool notifyEnabled(const model::Notifications& n, std::string_view category) {
  // Only the category name is compared, not the form field: "limits" finds a switch, "limits_warn"
  // does not.
  for (const Switch& s : kSwitches)
    if (s.category == category) return n.*s.member;
  return false;
}

void applyUserNotify(model::Notifications& n, const FormValue& form) {
  applySwitches(n, form, true);
}

void applyAdminNotify(model::Notifications& n, const FormValue& form) {
  applySwitches(n, form, false);
}

std::string jobEventData(const job::Info& info) {
  return fmt::format(R"({{"id":{},"title":{},"state":{}}})", base::QuoteJSON(info.ID),
                     base::QuoteJSON(info.Title), base::QuoteJSON(info.State));
}

Notifier::Notifier(state::Store& store, const config::Store& cfg, events::Bus& bus)
    : store(store), cfg(cfg), bus(bus) {}

notify::notifyLog Notifier::notifyLog(std::string_view user) const {
  auto feed = state::Load<notify::notifyLog>(store, kFeedKind, user);
  return feed ? *feed : notify::notifyLog{};
}

base::Result<void> Notifier::ClearLog(std::string_view user) {
  // Without the lock, a clear that fell between a delivery's load and its save would be undone by
  // that save.
  std::scoped_lock lock(feedMu);
  return state::Save(store, kFeedKind, user, notify::notifyLog{});
}

void Notifier::notifyUser(std::string_view userName, std::string_view category,
                          std::string_view level, std::string_view title, std::string_view body) {
  // Holding the pointer keeps this configuration alive until the mail step, even if another one is
  // set meanwhile.
  std::shared_ptr<const config::Config> c = cfg.Get();
  std::string user(userName);
  if (user.empty()) user = adminsOf(*c).front();

  auto profile = state::Load<model::Profile>(store, kProfileKind, user);
  // A user whose profile is missing or cannot be loaded gets nothing: no feed entry, no event and
  // no mail.
  if (!profile || !notifyEnabled(profile->Notify, category)) return;

  notifyEvent ev;
  ev.Time = base::Time::Now();
  ev.ID = base36(static_cast<uint64_t>(ev.Time.UnixNano()));
  ev.Kind = level;
  ev.Title = title;
  ev.Body = body;
  {
    // The lock ends before publishing and mailing, so a slow mail server does not hold up the
    // feeds of other deliveries.
    std::scoped_lock lock(feedMu);
    // A feed that cannot be read is no history anyone can see (the tray reads it as empty):
    // the new notification starts it afresh rather than being lost behind it.
    auto feed = state::LoadOrEmpty<notify::notifyLog>(store, kFeedKind, user);
    if (!feed) {
      base::Logf("notify: feed for {} unreadable, started afresh: {}", user,
                 feed.error().message());
      feed = notify::notifyLog{};
    }
    feed->Events.push_back(ev);
    // At 51 events the erased range holds one, the oldest; a longer stored feed is cut to 50 in
    // one go.
    if (feed->Events.size() > kFeedSize)
      feed->Events.erase(feed->Events.begin(), feed->Events.end() - kFeedSize);
    if (auto saved = state::Save(store, kFeedKind, user, *feed); !saved)
      base::Logf("notify: save feed for {}: {}", user, saved.error().message());
  }

  bus.Publish("notify", user, codec::WriteJSON(codec::ToNode(ev), codec::Keys::Field));

  Mailer mailer = Mailer::FromConfig(c->Mailer);
  if (profile->Email.empty() || !mailer.Enabled()) return;
  if (auto sent = mailer.Send(profile->Email, title, body); !sent)
    base::Logf("notify: email to {} ({}): {}", user, category, sent.error().message());
}

void Notifier::notifyAdmins(std::string_view category, std::string_view level,
                            std::string_view title, std::string_view body) {
  // adminsOf returns its list by value, so the loop does not depend on the temporary configuration
  // pointer living on.
  for (const std::string& admin : adminsOf(*cfg.Get()))
    notifyUser(admin, category, level, title, body);
}

void Notifier::onJobFinish(const job::Info& info) {
  bus.Publish("job", events::OwnerScope(info.Owner), jobEventData(info));
  // The announcement above goes out for every finished job; only a failure goes on to become a
  // notification.
  if (info.State != job::kFailed) return;
  std::string title = "Job failed: " + info.Title;
  std::string body = "A background job failed";
  if (!info.Err.empty()) body += " — " + info.Err;
  body += ".";
  if (info.Owner.empty())
    notifyAdmins("job_failed", "error", title, body);
  else
    notifyUser(info.Owner, "job_failed", "error", title, body);
}

void Notifier::onScanComplete(std::string_view owner, int64_t infected) {
  if (infected <= 0) return;
  notifyUser(owner, "virus", "error", fmt::format("Antivirus: {} infected file(s) found", infected),
             fmt::format("An antivirus scan finished with {} infected file(s) detected. Review "
                         "them on the Antivirus page.",
                         infected));
  // This is a second delivery under its own category, so an administrator who owns the scan and
  // has both switches on gets two entries.
  notifyAdmins("virus_any", "error", "Antivirus: infected files found",
               fmt::format("A scan in {} found {} infected file(s).",
                           owner.empty() ? "admin space" : owner, infected));
}

}  // namespace panel::notify
