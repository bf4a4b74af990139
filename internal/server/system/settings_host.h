#pragma once
// The settings page's savers that change the host or the panel's identity: the host name, the
// time zone with network time, the root password (the SSH page's too) and the brand logo, with
// the public route that serves the logo. Each saver reads the parsed form and returns the one
// message the page shows, success and failure alike; operator log lines begin "settings: " and
// never hold a password.
//
//   HostSettings host({.cfg = cfg, .checkPassword = passwordRecheck(s)});
//   std::string msg = host.saveHostname(r, page.User);

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/server/page_kit.h"

namespace panel::server {

// The largest logo stored.
inline constexpr int64_t kMaxLogoBytes = 2 << 20;

// The media type of data by the image patterns of the WHATWG MIME Sniffing standard (icon and
// cursor, BMP, GIF, WebP, PNG, JPEG), or "" when it is none of them. SVG is no image here: a
// document that runs script must never be served as the panel's own content.
std::string sniffImageType(std::string_view data);

// What the savers do to the host; Host() is the real thing.
struct HostIdentityOps {
  std::function<base::Result<void>(std::string_view name)> setHostname;
  std::function<base::Result<void>(std::string_view mainIP, std::string_view name)> setHostIdentity;
  std::function<base::Result<void>(std::string_view zone)> setTimezone;
  std::function<base::Result<void>(bool on)> setNTP;
  std::function<base::Result<void>(std::string_view user, std::string_view password)> setPassword;

  static HostIdentityOps Host();
};

struct HostSettingsDeps {
  config::Store& cfg;
  // The current password check, counted with the sign-in's guesses from the request's address.
  AdminPasswordCheck checkPassword;
  HostIdentityOps ops = HostIdentityOps::Host();
};

class HostSettings {
 public:
  explicit HostSettings(HostSettingsDeps deps) : deps(std::move(deps)) {}

  std::string saveHostname(httpd::Request& r, std::string_view actor);
  std::string saveTime(httpd::Request& r);
  std::string saveRootPassword(httpd::Request& r, std::string_view actor);
  // The multipart form's "logo" part, or "remove" = "1".
  std::string saveLogo(httpd::Request& r, std::string_view actor);
  // "/branding/logo": public, any method.
  void handleLogo(httpd::ResponseWriter& w, httpd::Request& r);

 private:
  HostSettingsDeps deps;
};

}  // namespace panel::server
