// The webmail stand-in: "fernwick-standin -settings <file> -sso-key <file> -master-pass <file>"
// serves HTTP on 127.0.0.1 at the settings' port. It runs as its own user and reads only these
// three files, the copies its unit prepares. "/sso?token=<token>" signs in with a token minted
// under the single-sign-on key before its expiry, then opens the mailbox over IMAP at the
// settings' address through Dovecot's master login ("<address>*webmail" with the master
// password) and lists its inbox.
// Answers: 200 "signed in as <address>", the inbox's message count and Subject lines; 403 with
// the token's fault; 502 when the IMAP server refuses the master login; 404 for any other path.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/fernwick-standin/imap.h"
#include "cmd/fernwick-standin/sso.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"

namespace {

struct Files {
  std::string settings, ssoKey, masterPass;
};

// "key = value" lines; "#" starts a comment line.
std::map<std::string, std::string> parseSettings(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  for (std::string raw; std::getline(lines, raw);) {
    std::string_view line = panel::base::TrimSpace(raw);
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string_view::npos) continue;
    out[std::string(panel::base::TrimSpace(line.substr(0, eq)))] =
        std::string(panel::base::TrimSpace(line.substr(eq + 1)));
  }
  return out;
}

void reply(int fd, int code, const std::string& reason, const std::string& body) {
  std::string out = "HTTP/1.1 " + std::to_string(code) + " " + reason +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                    std::to_string(body.size() + 1) + "\r\nConnection: close\r\n\r\n" + body + "\n";
  (void)!::write(fd, out.data(), out.size());
}

void serve(int fd, const Files& files, const std::string& imap) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 16384) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  size_t sp1 = req.find(' ');
  size_t sp2 = sp1 == std::string::npos ? sp1 : req.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return reply(fd, 400, "Bad Request", "bad request");
  std::string target = req.substr(sp1 + 1, sp2 - sp1 - 1);
  if (target.substr(0, target.find('?')) != "/sso") return reply(fd, 404, "Not Found", "not found");
  // Read at every sign-in: a restart of the unit brings a changed key.
  auto key = panel::base::ReadFile(files.ssoKey);
  if (!key || key->size() < 32) return reply(fd, 503, "Service Unavailable", "no sso key");
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  auto address = fernwick::CheckToken(*key, fernwick::QueryValue(target, "token"), now);
  if (!address) return reply(fd, 403, "Forbidden", address.error().message());
  auto pass = panel::base::ReadFile(files.masterPass);
  std::string password(pass ? panel::base::TrimSpace(*pass) : "");
  auto inbox = password.empty() ? panel::base::Result<fernwick::Inbox>(
                                      panel::base::Err("no master password"))
                                : fernwick::OpenInbox(imap, *address + "*webmail", password);
  if (!inbox) return reply(fd, 502, "Bad Gateway", "mailbox login failed for " + *address);
  std::string body = "signed in as " + *address + "\nINBOX: " + std::to_string(inbox->Count);
  for (const std::string& s : inbox->Subjects) body += "\n" + s;
  reply(fd, 200, "OK", body);
}

}  // namespace

int main(int argc, char** argv) {
  Files files;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "-settings") files.settings = argv[i + 1];
    if (opt == "-sso-key") files.ssoKey = argv[i + 1];
    if (opt == "-master-pass") files.masterPass = argv[i + 1];
  }
  if (files.settings.empty() || files.ssoKey.empty() || files.masterPass.empty()) {
    std::cerr << "usage: fernwick -settings <file> -sso-key <file> -master-pass <file>\n";
    return 2;
  }
  auto text = panel::base::ReadFile(files.settings);
  if (!text) {
    std::cerr << "fernwick: " << text.error().message() << "\n";
    return 1;
  }
  auto settings = parseSettings(*text);
  int port = std::atoi(settings["port"].c_str());
  if (port <= 0 || port > 65535) port = 8091;
  std::string imap = settings["imap"].empty() ? "127.0.0.1:143" : settings["imap"];
  ::signal(SIGPIPE, SIG_IGN);
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 16) != 0) {
    std::perror("fernwick: listen");
    return 1;
  }
  std::cerr << "fernwick stand-in on 127.0.0.1:" << port << "\n";
  for (;;) {
    int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    serve(fd, files, imap);
    ::close(fd);
  }
}
