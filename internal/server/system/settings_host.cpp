/*
 * Applies the forms for the host name, time, root password and logo, and serves the stored logo.
 * Host changes go through the replaceable functions in deps.ops, and each saver turns the first
 * failure, or for the time form the collected ones, into the sentence it returns. A new host name
 * or logo type reaches the configuration only after the host or file step has succeeded. The logo
 * lives in two places, its bytes on disk and its media type in the configuration, and the type
 * decides whether the logo is served.
 */
#include "internal/server/system/settings_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <span>
#include <vector>

#include "internal/auth/root_password.h"
#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/httpd/mux.h"
#include "internal/system/admin.h"

namespace panel::server {
namespace {

// One image pattern of the sniffing standard: bytes under a mask at the start of the data.
struct ImagePattern {
  // The pattern and mask must be equally long, since the matcher indexes both by the pattern's
  // length. Where a mask byte is zero the pattern byte must be zero too, or nothing could match.
  std::string_view pattern, mask, type;
};

const std::array<ImagePattern, 8>& imagePatterns() {
  using namespace std::string_view_literals;
  // The sv suffix keeps embedded zero bytes. Built from a plain literal, the icon patterns would
  // end at their first byte, become empty and match any data.
  static const std::array<ImagePattern, 8> patterns = {{
      {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
      {"BM"sv, "\xFF\xFF"sv, "image/bmp"},
      {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
      {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
      {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
       "image/webp"},
      {"\x89PNG\r\n\x1A\n"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"},
      {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"},
  }};
  return patterns;
}

bool matchesPattern(std::string_view data, const ImagePattern& p) {
  if (data.size() < p.pattern.size()) return false;
  for (size_t i = 0; i < p.pattern.size(); ++i) {
    auto d = static_cast<unsigned char>(data[i]), m = static_cast<unsigned char>(p.mask[i]);
    // Only the data is masked. In the WebP pattern the four bytes after "RIFF" have mask 0, so a
    // data byte of 0x24 becomes 0 and equals the pattern's 0, whatever the file's length.
    if ((d & m) != static_cast<unsigned char>(p.pattern[i])) return false;
  }
  return true;
}

// At most limit + 1 bytes of the upload, so that one too large shows as such.
base::Result<std::string> readLogoUpload(const httpd::FileHeader& f, size_t limit) {
  UploadReader in(f);
  std::string out;
  std::vector<char> buf(64 << 10);
  // A file of exactly limit bytes gets one more read, which tells a file that ends there from one
  // that goes on. Memory stays bounded, as the loop can overshoot by no more than one 64 KiB
  // buffer.
  while (out.size() <= limit) {
    size_t n = TRY(in.Read(std::span<char>(buf.data(), buf.size())));
    if (n == 0) break;
    out.append(buf.data(), n);
  }
  if (out.size() > limit + 1) out.resize(limit + 1);
  return out;
}

}  // namespace

std::string sniffImageType(std::string_view data) {
  for (const ImagePattern& p : imagePatterns())
    if (matchesPattern(data, p)) return std::string(p.type);
  return "";
}

HostIdentityOps HostIdentityOps::Host() {
  return {.setHostname = system::SetHostname,
          .setHostIdentity = system::SetHostIdentity,
          .setTimezone = system::SetTimezone,
          .setNTP = system::SetNTP,
          .setPassword = system::SetPassword};
}

std::string HostSettings::saveHostname(httpd::Request& r, std::string_view actor) {
  std::string name(base::TrimSpace(r.FormValue("hostname")));
  if (name.empty()) return "Hostname cannot be empty.";
  // The address is read from the configuration, not the form, and is paired with the new name in
  // the second host step.
  std::string mainIP = deps.cfg.Get()->Panel.MainIP;
  if (auto set = deps.ops.setHostname(name); !set) {
    base::Logf("settings: set-hostname {}: {}", base::Quote(name), set.error().message());
    return "Invalid hostname, or the change was rejected.";
  }
  // Runs only once the host name is set. A failure here returns before the configuration is
  // touched and leaves the new host name in place, which the message says.
  if (auto hosts = deps.ops.setHostIdentity(mainIP, name); !hosts) {
    base::Logf("settings: set-host-identity {}/{}: {}", base::Quote(mainIP), base::Quote(name),
               hosts.error().message());
    return "Hostname set, but updating /etc/hosts failed.";
  }
  if (!deps.cfg.Update([&](config::Config& c) { c.Panel.Hostname = name; }))
    return "Hostname set, but saving it to the panel config failed.";
  base::Logf("settings: hostname set to {} (main IP {}) by {}", base::Quote(name),
             base::Quote(mainIP), actor);
  return "Hostname updated to " + name + ".";
}

std::string HostSettings::saveTime(httpd::Request& r) {
  std::string zone(base::TrimSpace(r.FormValue("timezone")));
  // Browsers leave an unchecked box out of the form, so a missing "ntp" means off.
  bool ntp = r.FormValue("ntp") == "on";
  std::vector<std::string> failed;
  if (!zone.empty()) {
    if (auto set = deps.ops.setTimezone(zone); !set) {
      base::Logf("settings: set-timezone {}: {}", base::Quote(zone), set.error().message());
      failed.emplace_back("timezone");
    }
  }
  // Tried even when the time zone failed, as the two settings are independent. If both fail the
  // answer is "Could not update timezone and time sync."
  if (auto set = deps.ops.setNTP(ntp); !set) {
    base::Logf("settings: set-ntp {}: {}", ntp, set.error().message());
    failed.emplace_back("time sync");
  }
  if (failed.empty()) return "Time settings updated.";
  std::string parts = failed[0];
  if (failed.size() > 1) parts += " and " + failed[1];
  return "Could not update " + parts + ".";
}

std::string HostSettings::saveRootPassword(httpd::Request& r, std::string_view actor) {
  std::string current = r.FormValue("current"), next = r.FormValue("new"),
              confirm = r.FormValue("confirm");
  return auth::changeRootPassword(
      {.current = current, .next = next, .confirm = confirm},
      [&](std::string_view pw) {
        // With no check configured, every current password counts as wrong.
        return deps.checkPassword && deps.checkPassword(r, "root", pw).Right;
      },
      deps.ops.setPassword, actor);
}

std::string HostSettings::saveLogo(httpd::Request& r, std::string_view actor) {
  std::string path = deps.cfg.Get()->LogoPath();
  // Removal is handled first, so a file sent along with it is ignored.
  if (r.FormValue("remove") == "1") {
    ::unlink(path.c_str());
    base::Ignore(deps.cfg.Update([](config::Config& c) { c.Panel.LogoType.clear(); }));
    base::Logf("settings: logo removed by {}", actor);
    return "Logo removed.";
  }
  auto file = r.FormFile("logo");
  if (!file || !*file) return "Choose an image file to upload.";
  // The declared size turns away a large upload before any of it is read; the check after reading
  // counts the bytes actually received.
  if ((*file)->Size > kMaxLogoBytes) return "The logo must be at most 2 MB.";
  auto data = readLogoUpload(**file, kMaxLogoBytes);
  if (!data || data->empty()) return "Could not read the uploaded file.";
  if (data->size() > static_cast<size_t>(kMaxLogoBytes)) return "The logo must be at most 2 MB.";
  std::string type = sniffImageType(*data);
  // The type comes from the leading bytes alone, not from the file name or the type the browser
  // sent. Unrecognised data gives an empty type and is refused here.
  if (!type.starts_with("image/")) return "That file is not an image.";
  std::string dir = path.substr(0, path.rfind('/'));
  if (!base::MkdirAll(dir, 0750)) return "Could not store the logo.";
  if (!base::WriteFileAtomic(path, *data, 0644)) return "Could not store the logo.";
  // The type is saved last, so a first logo is not served until its file is in place.
  if (!deps.cfg.Update([&](config::Config& c) { c.Panel.LogoType = type; }))
    return "Logo stored, but saving the config failed.";
  base::Logf("settings: logo updated ({}) by {}", type, actor);
  return "Logo updated.";
}

void HostSettings::handleLogo(httpd::ResponseWriter& w, httpd::Request& r) {
  (void)r;
  auto cfg = deps.cfg.Get();
  std::string type = cfg->Panel.LogoType;
  // An empty type means no logo, even if a file is still on disk.
  if (type.empty()) return httpd::Error(w, "404 page not found", 404);
  auto data = base::ReadFile(cfg->LogoPath());
  if (!data) return httpd::Error(w, "404 page not found", 404);
  w.Header().Set("Content-Type", type);
  // The address stays the same when the logo is replaced, so caches must revalidate before reusing
  // a copy.
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  base::Ignore(w.Write(*data));
}

}  // namespace panel::server
