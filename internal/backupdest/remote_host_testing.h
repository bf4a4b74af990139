/*
 * Plays a second machine on the test's own kernel and runs real file servers there, so that code
 * which talks to remote hosts can be tried over a network. The constructor lays the link and makes
 * the login and directories the server methods build on. Each server method writes its
 * configuration or script, forks the daemon through start and polls its port with listening, so a
 * caller can connect once the method returns. Only the network is separate: the daemons share the
 * test's files and users, which lets a test check on disk what a server stored. The pids gathered
 * by start let the destructor end the daemons before the namespace goes.
 */
#pragma once
// Test support: another host for the transports' real servers, a network namespace behind a
// veth pair with its address 203.0.113.21 (as account users may reach it: a public address),
// whose servers (ProFTPD, OpenSSH's sshd, Samba's smbd, Apache with mod_dav, an S3 fake) run as
// children of the test. Inside system::testing::InSandbox with its own network only.
//
//   RemoteHost remote;
//   remote.sshd();  // sftp as remote:secret, or with /srv/conf/clientkey, at port 2222

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/strings.h"
#include "internal/system/admin.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/system.h"

namespace panel::backupdest::testing {

namespace fs = std::filesystem;
using system::testing::ReadText;
using system::testing::WriteFile;

inline constexpr const char* kRemote = "203.0.113.21";

// command -v is a shell builtin, hence the sh -c. It takes a bare name looked up on PATH as well
// as a full path such as /usr/sbin/sshd.
inline bool have(const char* tool) {
  return static_cast<bool>(system::RunOutput("sh", {"-c", fmt::format("command -v {}", tool)}));
}

// Waits (tens of seconds at most, on a busy machine) until something listens at kRemote:port.
inline bool listening(int port) {
  // 400 rounds with a 100 ms pause make 40 seconds of waiting, plus the time each bash run takes.
  for (int i = 0; i < 400; ++i) {
    // /dev/tcp is no real file but a redirection bash handles itself, so sh would not do here. The
    // connection closes as bash exits. It is made from the test's side of the link, so success
    // also proves the route to the namespace.
    if (system::RunOutput("bash", {"-c", fmt::format("exec 3<>/dev/tcp/{}/{}", kRemote, port)})) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // A timeout is reported rather than fatal, so that callers can add the server's log to the
  // failed expectation.
  return false;
}

// The other host: a namespace with its servers, each a child of this test.
struct RemoteHost {
  RemoteHost() {
    // The && chain stops at the first failing command, so 0 means the whole link stands. The peer
    // bdr1 is created straight inside the namespace, and with both ends in one /24 the kernel adds
    // the routes itself. The name bdr0 is fixed, so only one RemoteHost can exist at a time in a
    // sandbox.
    EXPECT_EQ(
        std::system(fmt::format("ip netns add {0} && "
                                "ip link add bdr0 type veth peer name bdr1 netns {0} && "
                                "ip addr add 203.0.113.1/24 dev bdr0 && ip link set bdr0 up && "
                                "ip -n {0} addr add {1}/24 dev bdr1 && "
                                "ip -n {0} link set bdr1 up && ip -n {0} link set lo up",
                                netns, kRemote)
                        .c_str()),
        0);
    // sshd and smbd need a real system account behind the login, while ProFTPD is given only its
    // numbers, through ids.
    EXPECT_TRUE(system::CreateUser("remote", "/bin/sh", "/srv/home"));
    ids = *system::Lookup("remote");
    // This sets the system password, which only sshd checks. The ftp, smbd and webdav methods each
    // store "secret" again in a password file of their own, so a new password has to be changed in
    // all of them.
    EXPECT_EQ(std::system("echo remote:secret | chpasswd"), 0);
    fs::create_directories("/srv/home/backups");
    // start opens its log in here with O_CREAT, which makes a file but no directory, so this has
    // to exist before the first server.
    fs::create_directories("/srv/conf");
    // The directories were made by root. Without the new owner the login could not create folders
    // under backups.
    EXPECT_EQ(std::system(fmt::format("chown -R {}:{} /srv/home", ids.UID, ids.GID).c_str()), 0);
  }
  ~RemoteHost() {
    // The servers go first, because a network namespace lives on, even without its name, while a
    // process is still in it. Once it is gone the kernel removes bdr1 and its peer bdr0 with it.
    stopAll();
    (void)std::system(("ip netns del " + netns).c_str());
  }
  // Ends every server started so far.
  void stopAll() {
    // waitpid has no time limit, so a server has to end on SIGTERM, and the next one is signalled
    // only after it has gone.
    for (pid_t p : pids) {
      ::kill(p, SIGTERM);
      ::waitpid(p, nullptr, 0);
    }
    // The destructor calls stopAll again after an explicit call. With the list emptied it does not
    // signal pids that were already reaped and may belong to other processes by then.
    pids.clear();
  }
  void start(std::vector<std::string> argv) {
    // ip netns exec replaces itself with the command, so the forked pid is the daemon's own and
    // stopAll's signal reaches it. For the same reason the servers are started with their
    // foreground options: one that detached would leave a dead pid in the list.
    argv.insert(argv.begin(), {"ip", "netns", "exec", netns});
    pid_t pid = ::fork();
    if (pid == 0) {
      // A group of its own: Apache ends its whole process group when it stops.
      ::setsid();
      // execvp wants a null-terminated array of writable strings. The pointers lead into argv, the
      // by-value parameter, which stays alive until the exec replaces the process.
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      int null = ::open("/dev/null", O_RDWR);
      // All servers write to this one log, and O_APPEND keeps them from overwriting each other. If
      // the exec fails, the child leaves by _exit, so it never runs the test program's exit
      // handlers; the parent notices only when listening times out.
      int log = ::open("/srv/conf/daemons.log", O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(null, 0);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    // Only the parent gets here, since the child ends in execvp or _exit.
    pids.push_back(pid);
  }

  // ProFTPD on port 21; requireTLS: it takes logins only over TLS (mod_tls, TLSRequired on).
  void ftp(bool requireTLS = false) {
    auto hash = system::RunOutput("openssl", {"passwd", "-6", "secret"});
    // A passwd-style line with the account's numeric ids, so uploaded files belong to remote. The
    // hash is trimmed because openssl ends it with a newline, which would break the line in two.
    WriteFile("/srv/conf/ftp.passwd",
              fmt::format("remote:{}:{}:{}::/srv/home:/bin/sh\n", base::TrimSpace(*hash), ids.UID,
                          ids.GID),
              0440);
    // AuthPAM off and the AuthOrder leave the file above as the only source of logins. DefaultRoot
    // ~ locks a session into /srv/home, so "backups/ftp" and "/backups/ftp" both mean
    // /srv/home/backups/ftp.
    WriteFile(
        "/srv/conf/proftpd.conf",
        std::string("ServerType standalone\nDefaultServer on\nPort 21\nUseIPv6 off\n"
                    "User nobody\nGroup nogroup\nRequireValidShell off\nAuthPAM off\n"
                    "AuthUserFile /srv/conf/ftp.passwd\nAuthOrder mod_auth_file.c\nDefaultRoot ~\n"
                    "AllowOverwrite on\nDelayEngine off\nWtmpLog off\nUseReverseDNS off\n"
                    "PidFile /srv/conf/proftpd.pid\nScoreboardFile /srv/conf/proftpd.scoreboard\n"
                    "SystemLog /srv/conf/proftpd.log\nPassivePorts 49152 49160\n") +
            (requireTLS ? "LoadModule mod_tls.c\nTLSEngine on\nTLSRequired on\n"
                          "TLSRSACertificateFile /srv/conf/ftp.pem\n"
                          "TLSRSACertificateKeyFile /srv/conf/ftp.pem\n"
                          "TLSProtocol TLSv1.2 TLSv1.3\n"
                        : ""));
    // The configuration names ftp.pem for both key and certificate, so the certificate is appended
    // to the key, and this has to be done before the server starts.
    if (requireTLS) {
      EXPECT_EQ(std::system("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=ftp "
                            "-keyout /srv/conf/ftp.pem -out /srv/conf/ftp.cert 2>/dev/null && "
                            "cat /srv/conf/ftp.cert >> /srv/conf/ftp.pem && "
                            "chmod 600 /srv/conf/ftp.pem"),
                0);
    }
    start({"proftpd", "-n", "-q", "-c", "/srv/conf/proftpd.conf"});
    EXPECT_TRUE(listening(21)) << ReadText("/srv/conf/proftpd.log");
  }

  void sshd() {
    // sshd refuses to start without its privilege separation directory.
    fs::create_directories("/run/sshd");
    // The client's public key becomes the list of accepted keys. ssh-keygen asks before it
    // overwrites a key, so call this method once per sandbox.
    EXPECT_EQ(std::system("ssh-keygen -q -t ed25519 -N '' -f /srv/conf/hostkey && "
                          "ssh-keygen -q -t ed25519 -N '' -f /srv/conf/clientkey && "
                          "cp /srv/conf/clientkey.pub /srv/conf/authorized_keys"),
              0);
    // With UsePAM off sshd checks the password chpasswd set by itself. The AuthorizedKeysFile path
    // has no user part, so the one file serves every login, and internal-sftp needs no separate
    // sftp-server program.
    WriteFile("/srv/conf/sshd_config",
              fmt::format("Port 2222\nListenAddress {}\nHostKey /srv/conf/hostkey\nUsePAM no\n"
                          "PasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                          "AuthorizedKeysFile /srv/conf/authorized_keys\nStrictModes no\n"
                          "Subsystem sftp internal-sftp\nPidFile /srv/conf/sshd.pid\n",
                          kRemote));
    // sshd runs itself again for its connections and therefore insists on being started by its
    // full path. -e sends its messages to standard error, so to daemons.log.
    start({"/usr/sbin/sshd", "-D", "-e", "-f", "/srv/conf/sshd_config"});
    EXPECT_TRUE(listening(2222));
  }

  void smbd() {
    // Every state directory is moved below /srv/smb, away from the places of a Samba installed on
    // the machine.
    for (const char* d : {"private", "lock", "state", "cache", "run", "ncalrpc"}) {
      fs::create_directories(fmt::format("/srv/smb/{}", d));
    }
    fs::create_directories("/srv/smbshare");
    // smbd touches files as the logged-in user, so the share has to belong to remote.
    EXPECT_EQ(::chown("/srv/smbshare", ids.UID, ids.GID), 0);
    WriteFile("/srv/smb/smb.conf",
              fmt::format("[global]\nserver role = standalone server\ninterfaces = {}\n"
                          "bind interfaces only = yes\nsmb ports = 445\ndisable netbios = yes\n"
                          "passdb backend = tdbsam:/srv/smb/private/passdb.tdb\n"
                          "private dir = /srv/smb/private\nlock directory = /srv/smb/lock\n"
                          "state directory = /srv/smb/state\ncache directory = /srv/smb/cache\n"
                          "pid directory = /srv/smb/run\nncalrpc dir = /srv/smb/ncalrpc\n"
                          "log file = /srv/smb/log\nload printers = no\nprintcap name = /dev/null\n"
                          "[backups]\npath = /srv/smbshare\nread only = no\nvalid users = remote\n",
                          kRemote));
    // Samba keeps its own password database. -s reads the password twice from standard input, and
    // -c has to name the same file as the server's -s below, or the entry lands in another
    // database.
    EXPECT_EQ(
        std::system("printf 'secret\\nsecret\\n' | smbpasswd -c /srv/smb/smb.conf -s -a remote "
                    ">/dev/null"),
        0);
    start({"smbd", "-F", "--no-process-group", "-s", "/srv/smb/smb.conf"});
    EXPECT_TRUE(listening(445)) << ReadText("/srv/smb/log");
  }

  void webdav() {
    fs::create_directories("/srv/dav/root/dav");
    fs::create_directories("/srv/dav/lock");
    fs::create_directories("/srv/dav/run");
    // Apache's workers run as www-data and have to write both the stored files and the lock
    // database.
    EXPECT_EQ(std::system("chown -R www-data:www-data /srv/dav/root /srv/dav/lock && "
                          "htpasswd -bc /srv/dav/htpasswd remote secret 2>/dev/null"),
              0);
    std::string mods;
    // This configuration stands alone, so each module it needs is loaded here. "dav_fs" becomes
    // "LoadModule dav_fs_module /usr/lib/apache2/modules/mod_dav_fs.so".
    for (const char* m : {"mpm_event", "authz_core", "authn_core", "authn_file", "auth_basic",
                          "authz_user", "dav", "dav_fs"}) {
      mods += fmt::format("LoadModule {}_module /usr/lib/apache2/modules/mod_{}.so\n", m, m);
    }
    WriteFile(
        "/srv/dav/httpd.conf",
        mods + fmt::format("ServerName dav.test\nListen {}:8080\nUser www-data\n"
                           "Group www-data\nPidFile /srv/dav/run/httpd.pid\n"
                           "DefaultRuntimeDir /srv/dav/run\nMutex file:/srv/dav/lock default\n"
                           "ErrorLog /srv/dav/error.log\nDocumentRoot /srv/dav/root\n"
                           "DavLockDB /srv/dav/lock/DavLock\n"
                           "<Directory /srv/dav/root/dav>\nDav On\nAuthType Basic\n"
                           "AuthName dav\nAuthUserFile /srv/dav/htpasswd\n"
                           "Require valid-user\n</Directory>\n",
                           kRemote));
    start({"apache2", "-f", "/srv/dav/httpd.conf", "-DFOREGROUND"});
    EXPECT_TRUE(listening(8080)) << ReadText("/srv/dav/error.log");
  }

  // A small S3 fake (no Debian package serves S3): path-style buckets under /srv/s3 (listed,
  // a missing one NoSuchBucket, a name S3 refuses InvalidBucketName), objects put, read, listed (with prefix and delimiter),
  // deleted; only the access key "AK" is let in.
  void s3() {
    // A bucket is just a directory, and this is the one that exists from the start.
    fs::create_directories("/srv/s3/backups");
    WriteFile("/srv/conf/s3.py", kS3Fake);
    // The script takes its address and root directory as arguments, but its port, 9000, is written
    // in its last line and has to match the check below.
    start({"python3", "/srv/conf/s3.py", kRemote, "/srv/s3"});
    EXPECT_TRUE(listening(9000)) << ReadText("/srv/conf/daemons.log");
  }

  // Access is decided by the text "Credential=AK/" in the Authorization header; signatures and the
  // secret key play no part, so only another access key gets the 403. Bucket names are checked
  // when a bucket is listed. With prefix "nested/s3/" and delimiter "/", the file nested/s3/a is
  // listed as a key, while nested/s3/x/b is folded into the common prefix "nested/s3/x/". Listings
  // come in one piece, with a fixed date.
  static constexpr const char* kS3Fake =
      R"py(import http.server, os, sys, urllib.parse, email.utils, hashlib
ROOT = sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def reply(self, code, body=b"", ctype="application/xml", extra=None):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items(): self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD": self.wfile.write(body)
    def parts(self):
        u = urllib.parse.urlsplit(self.path)
        p = urllib.parse.unquote(u.path).lstrip("/")
        b, _, k = p.partition("/")
        return b, k, urllib.parse.parse_qs(u.query)
    def allowed(self):
        if "Credential=AK/" in self.headers.get("Authorization", ""): return True
        self.reply(403, b"<Error><Code>InvalidAccessKeyId</Code><Message>The access key is not known</Message></Error>")
        return False
    def file(self, b, k):
        f = os.path.normpath(os.path.join(ROOT, b, k))
        return f if f.startswith(ROOT + "/") else None
    def do_PUT(self):
        if not self.allowed(): return
        b, k, _ = self.parts()
        n = int(self.headers.get("Content-Length", "0"))
        data = self.rfile.read(n)
        if not k:
            os.makedirs(os.path.join(ROOT, b), exist_ok=True); return self.reply(200)
        f = self.file(b, k)
        os.makedirs(os.path.dirname(f), exist_ok=True)
        src = self.headers.get("x-amz-copy-source")
        if src:
            sb, _, sk = urllib.parse.unquote(src).lstrip("/").partition("/")
            data = open(self.file(sb, sk), "rb").read()
            open(f, "wb").write(data)
            return self.reply(200, ("<CopyObjectResult><LastModified>2024-06-01T00:00:00.000Z"
                "</LastModified><ETag>\"%s\"</ETag></CopyObjectResult>" % hashlib.md5(data).hexdigest()).encode())
        open(f, "wb").write(data)
        self.reply(200, extra={"ETag": '"%s"' % hashlib.md5(data).hexdigest()})
    def do_HEAD(self):
        if not self.allowed(): return
        b, k, _ = self.parts()
        if not k: return self.reply(200 if os.path.isdir(os.path.join(ROOT, b)) else 404)
        f = self.file(b, k)
        if not f or not os.path.isfile(f): return self.reply(404)
        data = open(f, "rb").read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("ETag", '"%s"' % hashlib.md5(data).hexdigest())
        self.send_header("Last-Modified", email.utils.formatdate(os.path.getmtime(f), usegmt=True))
        self.end_headers()
    def do_GET(self):
        if not self.allowed(): return
        b, k, q = self.parts()
        if k:
            f = self.file(b, k)
            if not f or not os.path.isfile(f): return self.reply(404, b"<Error><Code>NoSuchKey</Code></Error>")
            return self.reply(200, open(f, "rb").read(), "application/octet-stream")
        if not b:
            names = "".join("<Bucket><Name>%s</Name><CreationDate>2024-06-01T00:00:00.000Z</CreationDate></Bucket>" % n for n in sorted(os.listdir(ROOT)))
            return self.reply(200, ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListAllMyBucketsResult><Owner><ID>AK</ID></Owner><Buckets>%s</Buckets></ListAllMyBucketsResult>" % names).encode())
        prefix = q.get("prefix", [""])[0]
        delim = q.get("delimiter", [""])[0]
        base = os.path.join(ROOT, b)
        if len(b) < 3 or not all(c.islower() or c.isdigit() or c in ".-" for c in b):
            return self.reply(400, b"<Error><Code>InvalidBucketName</Code><Message>The specified bucket is not valid.</Message></Error>")
        if not os.path.isdir(base):
            return self.reply(404, b"<Error><Code>NoSuchBucket</Code><Message>The specified bucket does not exist</Message></Error>")
        keys, dirs = [], set()
        for d, _, fs in os.walk(base):
            for name in fs:
                key = os.path.relpath(os.path.join(d, name), base)
                if not key.startswith(prefix): continue
                rest = key[len(prefix):]
                if delim and delim in rest: dirs.add(prefix + rest.split(delim)[0] + delim)
                else: keys.append(key)
        out = ["<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>%s</Name><Prefix>%s</Prefix><IsTruncated>false</IsTruncated>" % (b, prefix)]
        for key in sorted(keys):
            st = os.stat(os.path.join(base, key))
            out.append("<Contents><Key>%s</Key><Size>%d</Size><LastModified>2024-06-01T00:00:00.000Z</LastModified><ETag>\"x\"</ETag><StorageClass>STANDARD</StorageClass></Contents>" % (key, st.st_size))
        for d in sorted(dirs): out.append("<CommonPrefixes><Prefix>%s</Prefix></CommonPrefixes>" % d)
        out.append("</ListBucketResult>")
        self.reply(200, "".join(out).encode())
    def do_DELETE(self):
        if not self.allowed(): return
        b, k, _ = self.parts()
        f = self.file(b, k)
        if f and os.path.isfile(f): os.remove(f)
        self.reply(204)
http.server.ThreadingHTTPServer((sys.argv[1], 9000), H).serve_forever()
)py";

  // The pid keeps test programs that run side by side from taking the same namespace name.
  std::string netns = "bdremote" + std::to_string(::getpid());
  // Filled by the constructor, then used for the ownership of the home and the share and in
  // ProFTPD's password file.
  system::UserIDs ids{};
  // The running daemons in the order they were started, which is also the order stopAll ends them
  // in.
  std::vector<pid_t> pids;
};

}  // namespace panel::backupdest::testing
