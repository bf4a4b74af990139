#pragma once
// Which web servers this host has, which servers of a web-stack variant are really present, and
// the built-in HTML page for an HTTP error. Everything here looks only at file attributes and
// never fails, so callers use it freely inside page rendering and every apply.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace panel::webstack {

// Whether the server is installed: one of its program or configuration paths exists (following
// symbolic links; a dangling link or an unreadable path counts as absent). The answer is kept
// while the paths are unchanged (base::PathWatch), so a change on disk shows at the next ask.
bool ApacheInstalled();
bool NginxInstalled();
bool HAProxyInstalled();
bool TraefikInstalled();

// The servers a web-stack variant names, each emptied when that server is not installed.
struct Detected {
  std::string variant;  // as given
  std::string front;    // "nginx", "haproxy", "traefik" or empty
  std::string back;     // "apache" or empty
};

// Looks the variant up ("nginx", "apache", "nginx-apache", "haproxy-apache", "traefik-apache";
// matched exactly) and keeps only the servers that are installed.
Detected Detect(std::string_view variant);

// The status codes that have an error page, in the order pages are written and listed.
extern const std::vector<int> ErrorCodes;
// The reason phrase of each code in ErrorCodes; also the test of whether a code is supported.
extern const std::map<int, std::string> ErrorReasons;

// The complete self-contained HTML document for the status code, ending with a newline. A code
// without a reason is shown as "Error".
std::string DefaultErrorPage(int code);

}  // namespace panel::webstack
