// The log sub-page of a site: live event streams and downloads of its access and error logs and
// of its application's journal.

#include <unistd.h>
#include <zlib.h>

#include "internal/base/go_format.h"
#include "internal/httpd/mux.h"
#include "internal/server/jobreply.h"
#include "internal/server/sites/sites.h"
#include "internal/site/logtail.h"
#include "internal/site/rotate.h"
#include "internal/sse/sse.h"
#include "internal/system/system.h"

namespace panel::server {
namespace {

// Hands a tail's lines to a detached stream, one event each; a stream that has ended stops it.
site::EmitLine sendTo(std::shared_ptr<sse::Stream> st) {
  // The lambda holds its own reference to the stream, so the stream stays alive as long as the
  // tail may still send lines, even after the handler has returned.
  return
      [st = std::move(st)](std::string_view line) { return bool(st->Raw("", 0, sseSafe(line))); };
}

// Owner "bob" and id "7" give "panel-app-bob-7.service". The name has to match the application's
// systemd unit exactly, or journalctl finds no entries.
std::string unitOf(const model::Site& s) {
  return "panel-app-" + s.Owner + "-" + s.ID + ".service";
}

// Sets headers only, so it must be called before WriteHeader.
void attachment(httpd::ResponseWriter& w, const std::string& name) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Content-Disposition", "attachment; filename=" + base::Quote(name));
}

}  // namespace

void SitePages::streamSiteLog(httpd::ResponseWriter& w, httpd::Request& r, const model::Site& s,
                              const std::string& which) {
  if (which == "app") return streamAppLog(w, r, s);
  // Any name other than the three live logs is taken as that of a rotated archive, and OpenArchive
  // decides whether it exists.
  if (which != "access" && which != "error") return serveLogArchive(w, r, s, which);
  const std::string& path = which == "access" ? s.Logs.Access : s.Logs.Error;
  if (path.empty()) return httpd::NotFound(w, r);
  if (!r.URL.Query().Get("download").empty()) {
    auto fd = site::OpenSiteLog(path, s.Owner);
    if (!fd) return httpd::Error(w, "no log yet", 404);
    attachment(w, s.Domain + "-" + which + ".log");
    w.WriteHeader(200);
    char buf[65536];
    ssize_t n;
    // Stops at the end of the file, on a read error or once the client no longer accepts data; the
    // descriptor is closed in each case.
    while ((n = ::read(*fd, buf, sizeof buf)) > 0) {
      if (!w.Write(std::string_view(buf, static_cast<size_t>(n)))) break;
    }
    ::close(*fd);
    return;
  }
  auto st = sse::Detach(w);
  if (!st) return httpd::Error(w, "stream unsupported", 500);
  // The tail outlives this call, so path and owner are captured as copies, not as references into
  // the site. When the stream ends, the handler registered below stops the tail.
  auto tail = site::FollowLog([path, owner = s.Owner] { return site::OpenSiteLog(path, owner); },
                              sendTo(*st));
  (*st)->OnDone([tail] { tail->Stop(); });
}

void SitePages::serveLogArchive(httpd::ResponseWriter& w, httpd::Request& r, const model::Site& s,
                                const std::string& name) {
  auto fd = site::OpenArchive(s, name);
  if (!fd) return httpd::NotFound(w, r);
  unsigned char magic[2] = {0, 0};
  // The two bytes are the gzip signature. They are checked because gzread passes data without it
  // through unchanged; the seek then returns to the start, as zlib needs the full header.
  bool gzip = ::read(*fd, magic, 2) == 2 && magic[0] == 0x1f && magic[1] == 0x8b &&
              ::lseek(*fd, 0, SEEK_SET) == 0;
  gzFile gz = gzip ? ::gzdopen(*fd, "rb") : nullptr;
  // Without a gzFile the descriptor is still ours to close. After a successful gzdopen it belongs
  // to zlib, and gzclose closes it.
  if (!gz) {
    ::close(*fd);
    return httpd::Error(w, "corrupt archive", 500);
  }
  if (!r.URL.Query().Get("download").empty()) {
    // The content is sent unpacked, so the last three characters are cut: "access.log.gz" is saved
    // as "access.log".
    attachment(w, name.substr(0, name.size() - 3));
  } else {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  }
  w.WriteHeader(200);
  char buf[65536];
  int n;
  while ((n = ::gzread(gz, buf, sizeof buf)) > 0) {
    if (!w.Write(std::string_view(buf, static_cast<size_t>(n)))) break;
  }
  ::gzclose(gz);
}

void SitePages::streamAppLog(httpd::ResponseWriter& w, httpd::Request& r, const model::Site& s) {
  if (!s.IsApp()) return httpd::NotFound(w, r);
  std::string unit = unitOf(s);
  if (!r.URL.Query().Get("download").empty()) {
    // The command runs to its end before anything is sent, so the whole journal of the unit is
    // held in memory.
    auto out = system::RunOutputFull("journalctl", {"-u", unit, "--no-pager", "-o", "cat"});
    attachment(w, s.Domain + "-app.log");
    w.WriteHeader(200);
    base::Ignore(w.Write(out.text));
    return;
  }
  auto st = sse::Detach(w);
  if (!st) return httpd::Error(w, "stream unsupported", 500);
  // Starts with the last 300 lines and then follows. The last argument ends the stream when the
  // command finishes.
  auto tail = site::FollowCommand(
      system::Cmd{.Path = "journalctl",
                  .Args = {"-u", unit, "-n", "300", "-f", "-o", "cat", "--no-pager"}},
      sendTo(*st), [st = *st] { st->End(); });
  // The connection is already a stream here, so the failure is sent as an event instead of an HTTP
  // error.
  if (!tail) {
    base::Ignore((*st)->Raw("", 0, "(cannot open the application log)"));
    return (*st)->End();
  }
  (*st)->OnDone([tail = *tail] { tail->Stop(); });
}

}  // namespace panel::server
