// The webmail stand-in: "fernwick-standin -root <panel root>" serves HTTP on 127.0.0.1 at
// [webmail] port (8091 when not positive) of the panel's configuration. "/sso?token=<token>"
// signs in with a token minted under <root>/etc/webmail-sso.key before its expiry, then opens
// the mailbox through Dovecot's master login ("doveadm auth test '<address>*webmail'", the
// password of <root>/etc/webmail-master.pass on standard input, never on a command line).
// Answers: 200 "signed in as <address>", 403 with the token's fault, 502 when Dovecot refuses
// the master login, 404 for any other path.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/fernwick-standin/sso.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"

namespace {

// Runs "doveadm auth test <login>" with the password on its standard input; whether it says
// the login passed.
bool masterLogin(const std::string& login, const std::string& password) {
  int in[2];
  if (::pipe(in) != 0) return false;
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[0]);
    ::close(in[1]);
    execlp("doveadm", "doveadm", "auth", "test", login.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  std::string line = password + "\n";
  (void)!::write(in[1], line.data(), line.size());
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void reply(int fd, int code, const std::string& reason, const std::string& body) {
  std::string out = "HTTP/1.1 " + std::to_string(code) + " " + reason +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                    std::to_string(body.size() + 1) + "\r\nConnection: close\r\n\r\n" + body + "\n";
  (void)!::write(fd, out.data(), out.size());
}

void serve(int fd, const std::string& root) {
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
  // The key is read at every sign-in: the panel creates it on enable.
  auto key = panel::base::ReadFile(root + "/etc/webmail-sso.key");
  if (!key || key->size() < 32) return reply(fd, 503, "Service Unavailable", "no sso key");
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  auto address = fernwick::CheckToken(*key, fernwick::QueryValue(target, "token"), now);
  if (!address) return reply(fd, 403, "Forbidden", address.error().message());
  auto pass = panel::base::ReadFile(root + "/etc/webmail-master.pass");
  std::string password(pass ? panel::base::TrimSpace(*pass) : "");
  if (password.empty() || !masterLogin(*address + "*webmail", password)) {
    return reply(fd, 502, "Bad Gateway", "mailbox login failed for " + *address);
  }
  reply(fd, 200, "OK", "signed in as " + *address);
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "-root") root = argv[i + 1];
  }
  if (root.empty()) {
    std::cerr << "usage: fernwick -root <panel root>\n";
    return 2;
  }
  auto cfg = panel::config::Load(root);
  if (!cfg) {
    std::cerr << "fernwick: " << cfg.error().message() << "\n";
    return 1;
  }
  int64_t port = cfg->Webmail.Port > 0 ? cfg->Webmail.Port : 8091;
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
    serve(fd, root);
    ::close(fd);
  }
}
