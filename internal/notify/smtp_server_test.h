#pragma once
// Test support: a real SMTP server on loopback (testdata/smtpd.py) with a certificate for
// "localhost" signed by a throw-away CA that the process trusts through SSL_CERT_FILE.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/codec/codec.h"

extern char** environ;

namespace panel::notify::test {

// One message as the server received it.
struct Delivered {
  bool tls = false;
  std::string mech, user, password, from, hello, data;
  std::vector<std::string> to;

  template <class V>
  void fields(V& v) {
    v("tls", tls);
    v("mech", mech);
    v("user", user);
    v("password", password);
    v("from", from);
    v("hello", hello);
    v("data", data);
    v("to", to);
  }
};

// The directory with ca.pem, srv.pem and srv.key, made once per test process; the process
// trusts the CA from then on.
inline const std::string& certDir() {
  struct Certs {
    base::TempDir dir{"notify-certs"};
    Certs() {
      std::string cmd = "cd " + dir.path() +
                        " && printf 'subjectAltName=DNS:localhost\\n' > san.ext"
                        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
                        " -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca"
                        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
                        " -nodes -keyout srv.key -out srv.csr -subj /CN=localhost"
                        " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key"
                        " -CAcreateserial -out srv.pem -days 2 -extfile san.ext) >/dev/null 2>&1";
      cmd.insert(0, "(");
      EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
      ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
    }
  };
  static Certs certs;
  return certs.dir.path();
}

class SMTPServer {
 public:
  // mode: "none", "tls", "starttls" or "hang" (accepts and never greets); offered: the AUTH
  // mechanisms it lists; user and password: the credentials it accepts; dataDelay: how long it
  // takes to acknowledge a message's data.
  SMTPServer(const std::string& mode, const std::string& offered, const std::string& user,
             const std::string& password, std::chrono::seconds dataDelay = {}) {
    const std::string& certs = certDir();
    transcript = certs + "/transcript-" + std::to_string(++count()) + ".json";
    std::string script = PANEL_SMTPD_SCRIPT;
    std::vector<std::string> args = {"python3",      script,
                                     "--mode",       mode,
                                     "--auth",       offered,
                                     "--user",       user,
                                     "--password",   password,
                                     "--transcript", transcript,
                                     "--cert",       certs + "/srv.pem",
                                     "--key",        certs + "/srv.key",
                                     "--data-delay", std::to_string(dataDelay.count())};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    EXPECT_EQ(::posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    FILE* out = ::fdopen(fds[0], "r");
    char line[64] = {};
    if (std::fgets(line, sizeof line, out)) std::sscanf(line, "PORT %d", &port);
    std::fclose(out);
    EXPECT_GT(port, 0) << "smtpd.py did not start";
  }
  ~SMTPServer() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove(transcript);
  }
  SMTPServer(const SMTPServer&) = delete;
  SMTPServer& operator=(const SMTPServer&) = delete;

  // The messages received so far; the server records each before acknowledging it.
  std::vector<Delivered> delivered() const {
    std::vector<Delivered> out;
    auto text = base::ReadFile(transcript);
    if (text) {
      EXPECT_TRUE(codec::DecodeJSON(*text, out).has_value());
    }
    return out;
  }

  int port = 0;

 private:
  static int& count() {
    static int n = 0;
    return n;
  }

  pid_t pid = -1;
  std::string transcript;
};

}  // namespace panel::notify::test
