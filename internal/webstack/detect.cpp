/*
 * Tells which web servers are on the host by testing for their files, and builds the HTML of an
 * error page. A server test goes through one static Installed object, which follows its paths once
 * and then reuses its answer until the watch calls for a new one. Detect finds a variant in a
 * fixed table and then asks only about the servers named there. The error page is separate and
 * draws on a fixed table of reasons.
 */
#include "internal/webstack/detect.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <initializer_list>
#include <mutex>
#include <vector>

#include "internal/base/watch.h"

namespace panel::webstack {
namespace {

// Whether one of a server's paths exists, asked on every page: answered again only when the
// watch says one of the paths may have changed, so that a server installed or removed by hand
// shows at the next ask.
class Installed {
 public:
  Installed(std::initializer_list<const char*> paths) : paths(paths) {}

  bool operator()() {
    base::PathWatch& watch = base::PathWatch::Process();
    // Pages may ask from several threads, so the ids are filled once and only read afterwards.
    // Following comes before the first stat, so that a change between the two is not lost.
    std::call_once(followed, [&] {
      for (const char* p : paths) ids.push_back(watch.Follow(p));
    });
    return answer.Get(watch, ids, [&] {
      for (const char* p : paths) {
        struct stat st {};
        if (::stat(p, &st) == 0) return true;
      }
      return false;
    });
  }

 private:
  // Only the pointers are kept, so the paths must outlive the object; the callers pass string
  // literals.
  const std::vector<const char*> paths;
  std::once_flag followed;
  std::vector<base::PathWatch::Id> ids;
  base::WatchedAnswer<bool> answer;
};

struct Servers {
  std::string_view variant, front, back;
};

constexpr Servers kVariants[] = {
    {"nginx", "nginx", ""},
    {"apache", "", "apache"},
    {"nginx-apache", "nginx", "apache"},
    {"haproxy-apache", "haproxy", "apache"},
    {"traefik-apache", "traefik", "apache"},
};

}  // namespace

bool ApacheInstalled() {
  static Installed apache{"/usr/sbin/apache2", "/etc/apache2/apache2.conf"};
  return apache();
}
bool NginxInstalled() {
  static Installed nginx{"/usr/sbin/nginx", "/usr/bin/nginx"};
  return nginx();
}
bool HAProxyInstalled() {
  static Installed haproxy{"/usr/sbin/haproxy"};
  return haproxy();
}
bool TraefikInstalled() {
  static Installed traefik{"/usr/local/bin/traefik", "/usr/bin/traefik"};
  return traefik();
}

// With "nginx-apache" and no nginx on disk, front starts as "nginx" and is cleared, while back
// stays "apache" if that is installed. A name not in the table leaves both empty, and no disk test
// runs.
Detected Detect(std::string_view variant) {
  Detected d{std::string(variant), "", ""};
  for (const Servers& s : kVariants) {
    if (s.variant != variant) continue;
    d.front = s.front;
    d.back = s.back;
    break;
  }
  // Only the test of the server the variant names runs.
  if ((d.front == "nginx" && !NginxInstalled()) || (d.front == "traefik" && !TraefikInstalled()) ||
      (d.front == "haproxy" && !HAProxyInstalled())) {
    d.front.clear();
  }
  if (d.back == "apache" && !ApacheInstalled()) d.back.clear();
  return d;
}

const std::vector<int> ErrorCodes = {403, 404, 500, 501, 502};

const std::map<int, std::string> ErrorReasons = {
    {403, "Forbidden"},       {404, "Not Found"},   {500, "Internal Server Error"},
    {501, "Not Implemented"}, {502, "Bad Gateway"},
};

std::string DefaultErrorPage(int code) {
  auto it = ErrorReasons.find(code);
  const std::string reason = it == ErrorReasons.end() ? "Error" : it->second;
  // Doubled braces come out as single ones in the CSS. {0} is the code and {1} the reason, so 404
  // gives the title "404 Not Found".
  return fmt::format(
      R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{0} {1}</title>
<style>
body {{ margin: 0; min-height: 100vh; display: grid; place-items: center; background: #0f1729; color: #e7eaf1; font: 16px/1.6 system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; }}
.card {{ max-width: 480px; padding: 40px 36px; text-align: center; background: #161b24; border: 1px solid #28303d; border-radius: 16px; }}
h1 {{ font-size: 56px; letter-spacing: -0.02em; color: #4f86ff; margin: 0 0 6px; }}
p {{ font-size: 18px; color: #8a93a6; margin: 0; }}
</style>
</head>
<body>
<div class="card">
<h1>{0}</h1>
<p>{1}</p>
</div>
</body>
</html>
)",
      code, reason);
}

}  // namespace panel::webstack
