#pragma once
// Test support for cloud drives, which cannot be reached from here:
// - FakeProvider: an OAuth token endpoint and Microsoft Graph's drive lookup in one python3
//   server over TLS on 127.0.0.1, its self-signed certificate the CA file the requests trust.
//   Each answer comes from a file the test writes (answer("/token", 200, "{...}")); every
//   request is appended to a log as one JSON line (method, path, query, authorization, body).
// - FakeRclone: a recording stand-in for the rclone binary that serves lsd, lsf, lsjson,
//   copyto and deletefile for the remote "panelcloud:" from a directory, copies its
//   configuration file aside for each call, and rewrites the "token = " line with the text of
//   a file when the test put one there (a refresh).

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/system/host_sandbox_test.h"

namespace panel::backupdest::testing {

inline constexpr const char* kFakeProviderScript = R"PY(
import http.server, json, os, ssl, sys, urllib.parse
cert, key, d = sys.argv[1], sys.argv[2], sys.argv[3]
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def serve(self):
        u = urllib.parse.urlsplit(self.path)
        n = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(n).decode() if n else ''
        with open(os.path.join(d, 'requests.log'), 'a') as f:
            f.write(json.dumps({'method': self.command, 'path': u.path, 'query': u.query,
                                'auth': self.headers.get('Authorization') or '',
                                'body': body}) + '\n')
        f = os.path.join(d, 'answers', u.path.strip('/').replace('/', '_') or 'root')
        status, text = 404, 'no answer'
        if os.path.exists(f):
            raw = open(f).read()
            status, text = int(raw.split('\n', 1)[0]), raw.split('\n', 1)[1]
        data = text.encode()
        self.send_response(status)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    do_GET = serve
    do_POST = serve
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
s.socket = ctx.wrap_socket(s.socket, server_side=True)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

class FakeProvider {
 public:
  explicit FakeProvider(const std::string& dir) : dir(dir) {
    system::testing::WriteFile(dir + "/provider.py", kFakeProviderScript);
    ::mkdir((dir + "/answers").c_str(), 0755);
    caFile = dir + "/ca.pem";
    std::string cmd = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost"
        " -keyout {0}/key.pem -out {1} >/dev/null 2>&1",
        dir, caFile);
    if (std::system(cmd.c_str()) != 0) return;
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      std::string script = dir + "/provider.py", key = dir + "/key.pem";
      ::execlp("python3", "python3", script.c_str(), caFile.c_str(), key.c_str(), dir.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    FILE* out = ::fdopen(fds[0], "r");
    char line[32] = {};
    if (std::fgets(line, sizeof line, out)) port = std::atoi(line);
    std::fclose(out);
  }
  ~FakeProvider() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  bool ok() const { return port > 0; }
  std::string url(std::string_view path) const {
    return fmt::format("https://127.0.0.1:{}{}", port, path);
  }
  // The next answers to path: a status line and the body.
  void answer(std::string_view path, int status, std::string_view body) const {
    std::string key(path.substr(1));
    for (char& c : key) c = c == '/' ? '_' : c;
    system::testing::WriteFile(dir + "/answers/" + key, fmt::format("{}\n{}", status, body));
  }
  // The requests so far, one JSON object a line.
  std::string requests() const {
    return system::testing::PathExists(dir + "/requests.log")
               ? system::testing::ReadText(dir + "/requests.log")
               : std::string();
  }

  std::string caFile;

 private:
  std::string dir;
  pid_t pid = -1;
  int port = 0;
};

inline constexpr const char* kFakeRcloneScript = R"PY(#!/usr/bin/python3
import json, os, shutil, sys
state, files = %STATE%, %FILES%
args, conf, i = sys.argv[1:], '', 0
rest = []
while i < len(args):
    a = args[i]
    if a == '--config': conf = args[i + 1]; i += 2; continue
    if a in ('--max-transfer',): i += 2; continue
    if a == '--': rest.extend(args[i + 1:]); break
    if a.startswith('-'): i += 1; continue
    rest.append(a); i += 1
calls = len([n for n in os.listdir(state) if n.startswith('conf-')])
if conf: shutil.copy(conf, os.path.join(state, 'conf-%d' % calls))
with open(os.path.join(state, 'calls.log'), 'a') as f: f.write(json.dumps(rest) + '\n')
nt = os.path.join(state, 'newtoken')
if conf and os.path.exists(nt):
    lines = open(conf).read().split('\n')
    lines = ['token = ' + open(nt).read().strip() if l.startswith('token = ') else l for l in lines]
    open(conf, 'w').write('\n'.join(lines))
fail = os.path.join(state, 'fail')
if os.path.exists(fail):
    sys.stderr.write(open(fail).read()); sys.exit(1)
def local(p):
    assert p.startswith('panelcloud:'), p
    p = p[len('panelcloud:'):].strip('/')
    full = os.path.normpath(os.path.join(files, p))
    assert full == files or full.startswith(files + '/'), p
    return full
cmd = rest[0]
if cmd == 'lsd':
    d = local(rest[1])
    for n in sorted(os.listdir(d)):
        if os.path.isdir(os.path.join(d, n)): print('          -1 2026-01-01 00:00:00        -1 ' + n)
elif cmd in ('lsf', 'lsjson'):
    d = local(rest[-1])
    if not os.path.isdir(d):
        sys.stderr.write('ERROR : : error listing: directory not found\n'); sys.exit(3)
    items = []
    for n in sorted(os.listdir(d)):
        p = os.path.join(d, n)
        if cmd == 'lsf':
            if '--files-only' in args and os.path.isdir(p): continue
            print(n + ('/' if os.path.isdir(p) else ''))
        else:
            items.append({'Path': n, 'Name': n, 'Size': -1 if os.path.isdir(p) else os.path.getsize(p),
                          'IsDir': os.path.isdir(p)})
    if cmd == 'lsjson': print(json.dumps(items))
elif cmd == 'copyto':
    src, dst = rest[1], rest[2]
    if src.startswith('panelcloud:'):
        shutil.copy(local(src), dst)
    else:
        os.makedirs(os.path.dirname(local(dst)), exist_ok=True); shutil.copy(src, local(dst))
elif cmd == 'deletefile':
    os.remove(local(rest[1]))
)PY";

class FakeRclone {
 public:
  // state receives the calls; files is the drive.
  FakeRclone(const std::string& state, const std::string& files) : state(state), files(files) {
    std::string script = kFakeRcloneScript;
    auto put = [&script](std::string_view key, const std::string& value) {
      script.replace(script.find(key), key.size(), "'" + value + "'");
    };
    put("%STATE%", state);
    put("%FILES%", files);
    program = state + "/rclone";
    system::testing::WriteFile(program, script, 0755);
  }
  // The calls so far, each a JSON array of the arguments after the flags.
  std::string calls() const {
    return system::testing::PathExists(state + "/calls.log")
               ? system::testing::ReadText(state + "/calls.log")
               : std::string();
  }
  // The configuration file of call n (from 0).
  std::string config(int n) const {
    return system::testing::ReadText(fmt::format("{}/conf-{}", state, n));
  }
  // Later calls rewrite the token line with token.
  void refreshTo(std::string_view token) const {
    system::testing::WriteFile(state + "/newtoken", token);
  }
  // Later calls fail with text on standard error.
  void failWith(std::string_view text) const { system::testing::WriteFile(state + "/fail", text); }

  std::string program;

 private:
  std::string state, files;
};

}  // namespace panel::backupdest::testing
