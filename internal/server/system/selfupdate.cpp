/*
 * Streams the updater's log to an administrator's browser: the role is checked, the response is
 * detached from its request, and a tail of the file then feeds the stream until that is done and
 * stops the tail.
 */
#include "internal/server/system/selfupdate.h"

#include <fcntl.h>

#include "internal/base/error.h"
#include "internal/httpd/mux.h"
#include "internal/server/jobreply.h"
#include "internal/site/logtail.h"
#include "internal/sse/sse.h"

namespace panel::server {

void SelfUpdatePage::handleSelfUpdateStream(httpd::ResponseWriter& w, httpd::Request&,
                                            const auth::Session& s) {
  if (s.Role != "admin") return httpd::Error(w, "forbidden", 403);
  auto st = sse::Detach(w);
  if (!st) return httpd::Error(w, "stream unsupported", 500);
  auto tail = site::FollowLog(
      [path = deps.logPath]() -> base::Result<int> {
        // O_NOFOLLOW makes the open fail when the log's name is a symbolic link, and O_CLOEXEC
        // keeps the descriptor out of programs the panel starts.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return base::Err(base::ErrnoError("open " + path));
        return fd;
      },
      [st = *st](std::string_view line) { return bool(st->Raw("", 0, sseSafe(line))); },
      site::TailOptions{.poll = deps.poll});
  (*st)->OnDone([tail] { tail->Stop(); });
}

}  // namespace panel::server
