// The DNS backup pages: archive downloads (an account's zones, or every zone with the DNS
// configuration), the copy of an account's zones into its home, and the two-step restore
// (upload and preview, then the chosen zones). An account restores only its own zones and
// creates new ones only through the checks of the zone form.

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <set>

#include "internal/base/encoding.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/httpd/mux.h"
#include "internal/server/dns/domains.h"
#include "internal/server/page_kit.h"

namespace panel::server {

namespace {

using W = httpd::ResponseWriter;
using R = httpd::Request;

// 67108864 bytes (64 MiB): the limit given to the form parser and also the most bytes of an
// uploaded file that are inspected.
constexpr int64_t kUploadMax = 64 << 20;

// For display only: a zone without an owner is shown as the administrator's, while ownership
// checks compare the stored value.
std::string ownerShown(const std::string& owner) { return owner.empty() ? "admin" : owner; }

// The address for a restore's outcome: the view's result address with key=value.
std::string resultURL(bool system, std::string_view key, std::string_view value) {
  // Both addresses end in a separator, so key=value can be appended directly; the system one also
  // keeps the backup tab open.
  std::string base = system ? "/app/dnssys?tab=backup&" : "/app/domains?";
  return base + std::string(key) + "=" + httpd::QueryEscape(value);
}

// Owns one descriptor and closes it on every return path. It accepts the -1 of a failed open, and
// its constructor leaves errno alone, so callers can wrap the call first and read the error
// afterwards. Copying is forbidden because two owners would close the same number twice.
class FD {
 public:
  explicit FD(int fd) : fd(fd) {}
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd; }

 private:
  int fd;
};

}  // namespace

tmpl::Value ToValue(const DNSRestoreView& v) {
  tmpl::List zones;
  for (const DNSRestoreZone& z : v.Zones)
    zones.push_back(tmpl::Map{{"Name", z.Name},
                              {"Owner", z.Owner},
                              {"Type", z.Type},
                              {"Exists", z.Exists},
                              {"Skip", z.Skip}});
  return tmpl::Map{{"Action", v.Action},       {"Heading", v.Heading},
                   {"Back", v.Back},           {"Zones", std::move(zones)},
                   {"HasConfig", v.HasConfig}, {"Archive", v.Archive},
                   {"IsFull", v.IsFull},       {"Err", v.Err}};
}

// The form posts to the DNS system page, where handleDNSSys passes the restore steps on with the
// system flag set.
DNSRestoreView systemRestoreView() {
  DNSRestoreView v;
  v.Action = "/app/dnssys";
  v.Heading = "Restore the DNS system";
  v.Back = "/app/dnssys?tab=backup";
  v.IsFull = true;
  return v;
}

// The form posts back to handleZonesRestore, which applies the limits for plain accounts.
DNSRestoreView zonesRestoreView() {
  DNSRestoreView v;
  v.Action = "/app/domains/restore";
  v.Heading = "Restore DNS zones";
  v.Back = "/app/domains";
  return v;
}

// Uses local time to the second, so two names made from one prefix within the same second are
// equal; backupUserToHome then refuses the second file.
std::string backupFilename(std::string_view prefix) {
  std::time_t now = std::time(nullptr);
  return fmt::format("{}-{:%Y%m%d-%H%M%S}.tar.gz", prefix, fmt::localtime(now));
}

// The archive is complete in memory before the headers go out, so callers can still redirect with
// an error when building it fails. Once status 200 is sent, a failed write can no longer be
// reported and is ignored.
void serveArchive(W& w, std::string_view name, const std::string& bytes) {
  w.Header().Set("Content-Type", "application/gzip");
  w.Header().Set("Content-Disposition", "attachment; filename=" + base::Quote(name));
  w.WriteHeader(200);
  base::Ignore(w.Write(bytes));
}

void DomainsPages::downloadZonesBackup(W& w, R& r, const auth::Session& s) {
  // Only an administrator chooses whose zones: an account always gets its own.
  std::string user = s.IsAdmin() ? r.URL.Query().Get("user") : s.User;
  std::vector<std::string> names;
  for (const dns::Zone& z : deps.dns.Zones(user)) names.push_back(z.Name);
  if (names.empty()) {
    return httpd::Redirect(
        w, r, "/app/domains?err=" + httpd::QueryEscape("You have no zones to back up."), 303);
  }
  // False leaves the DNS configuration out; downloadFullBackup passes true.
  auto archive = deps.dns.BackupArchive(names, false);
  if (!archive) {
    return httpd::Redirect(
        w, r, "/app/domains?err=" + httpd::QueryEscape(archive.error().message()), 303);
  }
  serveArchive(w, backupFilename("dns-backup"), *archive);
}

// Checks no role itself, so it must only be reached through a page for administrators. Having no
// zones is no error here, as the configuration is still part of the archive.
void DomainsPages::downloadFullBackup(W& w, R& r) {
  std::vector<std::string> names;
  for (const dns::Zone& z : deps.dns.Zones("")) names.push_back(z.Name);
  auto archive = deps.dns.BackupArchive(names, true);
  if (!archive) {
    return httpd::Redirect(
        w, r, "/app/dnssys?tab=backup&err=" + httpd::QueryEscape(archive.error().message()), 303);
  }
  serveArchive(w, backupFilename("dns-system-backup"), *archive);
}

base::Result<std::string> DomainsPages::backupUserToHome(const std::string& rawUser) {
  std::string user(base::TrimSpace(rawUser));
  // An empty name must stop here: passed to Zones it would select every account's zones for a
  // single home.
  if (user.empty()) return base::Err("choose a user");
  std::vector<std::string> names;
  for (const dns::Zone& z : deps.dns.Zones(user)) names.push_back(z.Name);
  if (names.empty()) return base::Err("{} has no zones to back up", user);
  // The archive and the home are settled before anything is created, so a failure in either leaves
  // no empty directory behind.
  std::string archive = TRY(deps.dns.BackupArchive(names, false));
  auto home = TRY(deps.kit.homeOf(user));
  auto uid = static_cast<uid_t>(home.uid);
  auto gid = static_cast<gid_t>(home.gid);
  // The account owns what is inside its home: every step goes through directory handles and
  // never follows a link it may have put there.
  FD homeFD(::open(home.home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (homeFD.get() < 0) return base::Err(base::ErrnoError("open " + home.home));
  // Remembers whether the directory is new, because only a new one gets its owner and mode set
  // below. EEXIST also covers a file or a link of that name, which the open that follows tells
  // apart.
  bool made = ::mkdirat(homeFD.get(), "dns-backups", 0750) == 0;
  if (!made && errno != EEXIST) return base::Err(base::ErrnoError("mkdir ~/dns-backups"));
  FD dir(::openat(homeFD.get(), "dns-backups", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    // These are the errors for a link or a plain file standing where the directory should be.
    if (errno == ELOOP || errno == ENOTDIR)
      return base::Err("~/dns-backups exists and is not a directory");
    return base::Err(base::ErrnoError("open ~/dns-backups"));
  }
  if (made) {
    // The new directory belongs to the panel's process and its mode was cut by the umask, so both
    // are set through the open handle.
    if (::fchown(dir.get(), uid, gid) != 0)
      return base::Err(base::ErrnoError("chown ~/dns-backups"));
    ::fchmod(dir.get(), 0750);
  }
  std::string name = backupFilename("dns-backup");
  // O_EXCL makes an existing name an error, so an earlier backup is never overwritten.
  FD file(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0640));
  if (file.get() < 0) return base::Err(base::ErrnoError("create ~/dns-backups/" + name));
  if (::fchown(file.get(), uid, gid) != 0) {
    // The error is taken before the unlink, which may change errno.
    auto e = base::ErrnoError("chown ~/dns-backups/" + name);
    ::unlinkat(dir.get(), name.c_str(), 0);
    return base::Err(e);
  }
  // A write may take fewer bytes than offered, so the loop continues from the offset reached. An
  // interrupted call is repeated; any other failure removes the partial file.
  for (size_t off = 0; off < archive.size();) {
    ssize_t n = ::write(file.get(), archive.data() + off, archive.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = base::ErrnoError("write ~/dns-backups/" + name);
      ::unlinkat(dir.get(), name.c_str(), 0);
      return base::Err(e);
    }
    off += static_cast<size_t>(n);
  }
  return fmt::format("Backed up {} zone(s) for {} to ~/dns-backups/{}.", names.size(), user, name);
}

// Serves both steps at one address: a GET shows the upload form, a POST applies the chosen zones
// or, with any other action, inspects the upload and renders the same page with the preview. The
// first parse only makes the action readable; inspectUpload parses again and reports a failure.
void DomainsPages::handleZonesRestore(W& w, R& r, const auth::Session& s) {
  DNSRestoreView v = zonesRestoreView();
  v.Err = r.URL.Query().Get("err");
  if (r.Method == "POST") {
    (void)r.ParseMultipartForm(kUploadMax);
    if (r.PostFormValue("action") == "restore-apply") return applyRestore(w, r, s, false);
    inspectUpload(r, s, v, false);
  }
  web::Page page = deps.kit.appPageFor(&r, s, "domains", "Restore zones");
  page.Body = ToValue(v);
  deps.kit.render(w, "dns_restore", page);
}

// Changes no zone: it fills the view with one row per archived zone, or with an error text and no
// rows.
void DomainsPages::inspectUpload(R& r, const auth::Session& s, DNSRestoreView& v, bool system) {
  if (!r.ParseMultipartForm(kUploadMax)) {
    v.Err = "Upload too large or malformed.";
    return;
  }
  auto file = r.FormFile("file");
  if (!file) {
    v.Err = "Choose a backup file (.tar.gz).";
    return;
  }
  auto bytes = (*file)->ReadAll();
  if (!bytes) {
    v.Err = "Upload too large or malformed.";
    return;
  }
  if (static_cast<int64_t>(bytes->size()) > kUploadMax) bytes->resize(kUploadMax);
  auto info = deps.dns.InspectArchive(*bytes);
  if (!info) {
    v.Err = info.error().message();
    return;
  }
  for (const dns::ZoneBackup& zb : info->Zones) {
    DNSRestoreZone row{.Name = zb.Name, .Owner = ownerShown(zb.Owner), .Type = zb.Type};
    auto existing = deps.dns.ZoneMeta(zb.Name);
    // Exists and Skip describe the live zone, while the owner shown comes from the archive. Skip
    // is set only for a plain account and a zone someone else holds now: bob sees it on alice's
    // zone, an administrator does not. It only informs; restoreZoneGuard decides again when the
    // restore is applied.
    row.Exists = existing.has_value();
    row.Skip = existing && !system && !s.IsAdmin() && existing->Owner != s.User;
    v.Zones.push_back(std::move(row));
  }
  v.HasConfig = info->HasConfig;
  v.IsFull = system;
  // The server stores nothing between the two steps: the upload travels through the page as base64
  // and returns in the archive field.
  v.Archive = base::Base64Encode(*bytes);
}

// Works from the posted form alone, so the archive is decoded again and ownership is checked anew.
// Each outcome, good or bad, ends in a redirect to the view the request came from.
void DomainsPages::applyRestore(W& w, R& r, const auth::Session& s, bool system) {
  auto back = [&](std::string_view key, std::string_view value) {
    httpd::Redirect(w, r, resultURL(system, key, value), 303);
  };
  auto archive = base::Base64Decode(base::TrimSpace(r.PostFormValue("archive")));
  if (!archive || archive->empty()) return back("err", "Missing archive — upload it again.");
  // Names are gathered from both places a parsed form may hold them; the set and the canonical
  // spelling fold duplicates into one entry.
  std::set<std::string> only;
  if (r.MultipartForm) {
    if (auto it = r.MultipartForm->Value.find("zone"); it != r.MultipartForm->Value.end())
      for (const std::string& z : it->second) only.insert(dns::canon(z));
  }
  if (const auto* zones = r.PostForm.Find("zone"))
    for (const std::string& z : *zones) only.insert(dns::canon(z));
  only.erase("");
  if (only.empty()) return back("err", "Select at least one zone to restore.");
  dns::Manager::RestoreOptions o;
  o.Only = only;
  // Only a plain account is bound to its own name and to the guard; administrators and the system
  // restore go without both.
  if (!system && !s.IsAdmin()) {
    o.ForceOwner = s.User;
    o.Guard = restoreZoneGuard(s);
  }
  // Needs the system page as well as the ticked box, so a config field posted to the zones page
  // has no effect.
  o.RestoreConfig = system && !r.PostFormValue("config").empty();
  auto res = deps.dns.RestoreArchive(*archive, o);
  if (!res) return back("err", res.error().message());
  // Zones that failed do not turn the outcome into an error: they are listed after the count,
  // joined by semicolons.
  std::string msg = fmt::format("Restored {} zone(s).", res->Restored.size());
  if (!res->Failed.empty()) msg += fmt::format(" Skipped: {}", fmt::join(res->Failed, "; "));
  back("flash", msg);
}

// The user name is copied, so the guard does not depend on the session; it does hold this object,
// which must outlive it.
dns::Manager::ZoneGuard DomainsPages::restoreZoneGuard(const auth::Session& s) {
  std::string user = s.User;
  return [this, user](const dns::ZoneBackup& zb) -> base::Result<void> {
    // The live zone's owner counts, not the one in the archive. A zone without an owner is refused
    // as well, since an empty name differs from the user's.
    if (auto z = deps.dns.ZoneMeta(zb.Name)) {
      if (z->Owner != user)
        return base::Err("{} belongs to another account — you can only restore your own zones",
                         z->Name);
      return {};
    }
    return userZoneAllowed(zb.Name, user);
  };
}

}  // namespace panel::server
