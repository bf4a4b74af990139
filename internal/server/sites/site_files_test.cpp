// The site editor's Files tab through the panel: the file API over the document root, and the
// FTP connector against a real ProFTPD on an address that counts as public.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "internal/base/strings.h"
#include "internal/server/server_test_fixture.h"
#include "internal/site/manager.h"
#include "internal/system/admin.h"
#include "internal/system/system.h"

namespace panel::server {
namespace {

namespace fs = std::filesystem;
using servertest::has;
using servertest::Reply;
using system::testing::ReadText;
using system::testing::WriteFile;

constexpr const char* kSite = "shop.example.test";
constexpr const char* kDocRoot = "/home/bob/www/shop.example.test";

// A panel with the accounts alice and bob, and bob's site with its document root.
struct SitePanel : servertest::AccountsPanel {
  SitePanel() {
    bob = *system::Lookup("bob");
    fs::create_directories(kDocRoot);
    // The test process made these folders, so they are handed to bob; the panel works on the
    // site's files with his IDs and has to be able to create entries here.
    for (const char* d : {"/home/bob/www", kDocRoot}) EXPECT_EQ(::chown(d, bob.UID, bob.GID), 0);
    model::Site s;
    s.ID = s.Domain = kSite;
    s.Owner = "bob";
    s.Enabled = true;
    s.Root = kDocRoot;
    s.Backend.Type = "static";
    // The record goes straight into the store, not through the site lifecycle, which is why the
    // fixture makes the document root itself.
    EXPECT_TRUE(state::Save(*panel.srv->store, site::kKind, s.ID, s));
  }
  Reply FTP(const std::string& who, const std::string& op, const std::string& json) {
    // The request carries the session cookie and CSRF token of the given account, so a refusal
    // comes from the handler's rules and not from a missing login.
    return panel.Do("POST", std::string("/app/sites/") + kSite + "/ftp/" + op,
                    {"-H", "Cookie: " + cookies[who], "-H", "X-CSRF-Token: " + csrfs[who], "-H",
                     "Content-Type: application/json", "--data-binary", json});
  }

  system::UserIDs bob;
};

std::string trimmed(const Reply& r) { return std::string(base::TrimSpace(r.body)); }

// The tab's file API works on the document root as bob, for bob and administrators only.
TEST(SiteFiles, TheDocumentRootAsItsOwner) {
  servertest::InUserSandbox(28000, [] {
    SitePanel p;
    // A way out of the document root for the refusals below: etclink/hostname names a file of the
    // host.
    fs::create_directory_symlink("/etc", std::string(kDocRoot) + "/etclink");
    std::string base = std::string("/app/sites/") + kSite + "/files/";

    Reply mk = p.Post("bob", base + "op", {"op=newfile", "path=", "name=index.html"});
    EXPECT_EQ(mk.status, 204) << mk.body;
    struct stat st {};
    ASSERT_EQ(::stat((std::string(kDocRoot) + "/index.html").c_str(), &st), 0);
    // The owner is checked on disk, because a 204 alone would not show whose rights the file was
    // made with.
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(p.bob.UID));
    // Climbing with dots is not an error: the path is cut back to the document root, so the reply
    // names an empty path and lists the new file. Leaving through a link is refused instead, as
    // the cases show.
    Reply list = p.Get("root", base + "list?path=../..");
    EXPECT_EQ(list.status, 200);
    EXPECT_TRUE(has(list, "\"path\":\"\"")) << list.body;
    EXPECT_TRUE(has(list, "\"name\":\"index.html\"")) << list.body;

    struct Case {
      std::string who, target;
      int status;
      std::string body;
    } cases[] = {
        {"alice", base + "list", 404, "404 page not found"},
        {"bob", base + "list?path=etclink", 400, "path outside the site"},
        {"bob", base + "nope", 404, "404 page not found"},
        {"bob", std::string("/app/sites/") + kSite + "/ftp/list", 405, "POST required"},
    };
    // All cases are GET requests. Alice gets the same 404 for bob's site as bob gets for an
    // unknown operation, so the answer does not tell her that the site exists. The connector turns
    // GET away before it reads a body.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.who + " " + c.target);
      Reply r = p.Get(c.who, c.target);
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_EQ(trimmed(r), c.body);
    }
    // Writing is tried through the link as well, since the listing above covers reading alone.
    Reply out = p.Post("bob", base + "op", {"op=save", "path=etclink/hostname", "content=x"});
    EXPECT_EQ(out.status, 400);
    EXPECT_EQ(trimmed(out), "path outside the site");

    Reply page = p.Get("bob", std::string("/app/sites/") + kSite + "?tab=files");
    EXPECT_EQ(page.status, 200);
    // The page gives the tab its two base paths as data attributes; they have to match the routes
    // used above.
    EXPECT_TRUE(has(page, fmt::format("data-fm-base=\"/app/sites/{}/files\"", kSite))) << page.body;
    EXPECT_TRUE(has(page, fmt::format("data-fm-ftp=\"/app/sites/{}/ftp\"", kSite)));
    EXPECT_TRUE(has(page, "id=\"fm-ftp\""));
  });
}

// A ProFTPD on 203.0.113.21:21 (and the private 10.9.0.21:21) with one login whose folder holds a
// small site. It runs in a network namespace of its own behind a veth pair, as another host would:
// the panel refuses the addresses of its own host.
struct RemoteFTP {
  RemoteFTP() {
    // The commands are chained with &&, so the first failure makes the whole result non-zero. One
    // end of the veth pair stays with the panel and the other moves into the namespace, each with
    // a public and a private address in the same two networks, so both server addresses are
    // reached without a route.
    EXPECT_EQ(std::system(fmt::format("ip netns add {0} && "
                                      "ip link add rftp0 type veth peer name rftp1 netns {0} && "
                                      "ip addr add 203.0.113.1/24 dev rftp0 && "
                                      "ip addr add 10.9.0.1/24 dev rftp0 && "
                                      "ip link set rftp0 up && "
                                      "ip -n {0} addr add 203.0.113.21/24 dev rftp1 && "
                                      "ip -n {0} addr add 10.9.0.21/24 dev rftp1 && "
                                      "ip -n {0} link set rftp1 up && ip -n {0} link set lo up",
                                      netns)
                              .c_str()),
              0);
    EXPECT_TRUE(system::CreateUser("remote", "/bin/sh", "/srv/ftp"));
    auto ids = *system::Lookup("remote");
    auto hash = system::RunOutput("openssl", {"passwd", "-6", "remote-pass"});
    EXPECT_TRUE(hash);
    // The hash is trimmed because the newline that ends openssl's output would split the passwd
    // record. The mode matters: ProFTPD refuses a password file that everyone can read.
    WriteFile("/srv/conf/passwd",
              fmt::format("remote:{}:{}:{}::/srv/ftp:/bin/sh\n", base::TrimSpace(*hash), ids.UID,
                          ids.GID),
              0440);
    WriteFile("/srv/ftp/pub/site/index.html", "<h1>remote</h1>\n");
    WriteFile("/srv/ftp/pub/site/css/a.css", "body{}\n");
    WriteFile("/srv/ftp/pub/odd/first.txt", "1\n");
    // The name on disk is x\y.txt, with one backslash; the pull of this folder has to fail on it.
    WriteFile("/srv/ftp/pub/odd/x\\y.txt", "2\n");
    // Has the same name as a link the test puts into the document root later, and a text that
    // would show up in the link's target if the pull wrote through it.
    WriteFile("/srv/ftp/pub/hostname", "overwritten\n");
    fs::create_directories("/srv/ftp/incoming");
    // Has to come after the writes above, which leave the files to the test process; the login
    // needs to store into incoming. The configuration lies outside this tree and keeps its owner.
    EXPECT_EQ(std::system(fmt::format("chown -R {}:{} /srv/ftp", ids.UID, ids.GID).c_str()), 0);
    // DefaultRoot ~ shuts the login into its home, so the remote path /pub/site is
    // /srv/ftp/pub/site on disk. Logins are checked against the passwd file alone, with PAM off.
    WriteFile("/srv/conf/proftpd.conf",
              "ServerType standalone\nDefaultServer on\nPort 21\nUseIPv6 off\n"
              "User nobody\nGroup nogroup\nRequireValidShell off\nAuthPAM off\n"
              "AuthUserFile /srv/conf/passwd\nAuthOrder mod_auth_file.c\nDefaultRoot ~\n"
              "AllowOverwrite on\nDelayEngine off\nWtmpLog off\nUseReverseDNS off\n"
              "PidFile /srv/conf/proftpd.pid\n"
              "ScoreboardFile /srv/conf/proftpd.scoreboard\nSystemLog /srv/conf/log\n"
              "PassivePorts 49152 49160\n");
    // Checks the configuration first, so a mistake in it is reported with its text here and not as
    // a server that never answers.
    auto check = system::RunOutputFull("proftpd", {"-t", "-c", "/srv/conf/proftpd.conf"});
    EXPECT_TRUE(check.err) << check.text;
    // ip netns exec replaces itself with proftpd, and -n keeps that in the foreground, so pid is
    // the server's own process and the destructor's signal reaches it. If exec fails, _exit ends
    // the child without running the test's clean-up a second time.
    pid = ::fork();
    if (pid == 0) {
      ::execlp("ip", "ip", "netns", "exec", netns.c_str(), "proftpd", "-n", "-q", "-c",
               "/srv/conf/proftpd.conf", nullptr);
      ::_exit(127);
    }
    // Waits for the port for up to 100 rounds with 50 ms between them, about 5 seconds plus the
    // attempts. /dev/tcp is a feature of bash, so plain sh would not do. Running out of rounds is
    // no failure here; the first listing then fails and prints the server's log.
    for (int i = 0; i < 100; ++i) {
      if (system::RunOutput("bash", {"-c", "exec 3<>/dev/tcp/203.0.113.21/21"})) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~RemoteFTP() {
    // After a failed fork pid is -1, and kill with -1 signals every process it may reach. The
    // server is waited for before its namespace goes; removing that takes the veth pair with it.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    (void)std::system(("ip netns del " + netns).c_str());
  }
  // Default member initialisers run before the constructor's body, so the name is ready for the
  // commands there although it is declared below. Process 4321 gives rftp4321.
  std::string netns = "rftp" + std::to_string(::getpid());
  pid_t pid = -1;
};

constexpr const char* kLogin = R"("host":"203.0.113.21","user":"remote","pass":"remote-pass")";

// Doubled braces print as single ones. The extra part must not be empty, or the object would end
// in a comma and fail to decode.
std::string body(std::string_view extra) { return fmt::format("{{{},{}}}", kLogin, extra); }

// The connector lists, pulls and pushes against a real server as bob: pulls land in the
// document root owned by bob and never leave it or write through a link, pushes send only
// files of the site, and account users reach only public servers.
TEST(SiteFTP, ConnectorAgainstARealServer) {
  if (!system::RunOutput("sh", {"-c", "command -v proftpd"})) GTEST_SKIP() << "no proftpd";
  servertest::InUserSandbox(
      28500,
      [] {
        SitePanel p;
        RemoteFTP remote;
        std::string doc = kDocRoot;

        Reply root = p.FTP("bob", "list", body(R"("path":"")"));
        // Everything below needs a working login, so a failure stops the test here and shows the
        // server's log.
        ASSERT_EQ(root.status, 200) << root.body << ReadText("/srv/conf/log");
        EXPECT_TRUE(has(root, "\"path\":\"\",\"entries\":[")) << root.body;
        EXPECT_TRUE(has(root, "{\"name\":\"pub\",\"size\":")) << root.body;
        EXPECT_TRUE(has(root, ",\"dir\":true}")) << root.body;
        Reply pub = p.FTP("bob", "list", body(R"("path":"/pub/site")"));
        EXPECT_TRUE(has(pub, "\"path\":\"/pub/site\"")) << pub.body;
        // The 16 bytes are 4 for the opening tag, 6 for the word, 5 for the closing tag and 1 for
        // the newline.
        EXPECT_TRUE(has(pub, "\"name\":\"index.html\",\"size\":16,")) << pub.body;

        // The destination is cut back to the document root, as in the file API, and the remote
        // folder's last name is added: /pub/site/ arrives as site below the root, despite its
        // trailing slash.
        Reply pulled =
            p.FTP("bob", "pull", body(R"("path":"/pub/site/","isDir":true,"dest":"../..")"));
        EXPECT_EQ(pulled.status, 204) << pulled.body;
        EXPECT_EQ(ReadText(doc + "/site/index.html"), "<h1>remote</h1>\n");
        EXPECT_EQ(ReadText(doc + "/site/css/a.css"), "body{}\n");
        for (const char* made : {"/site", "/site/css", "/site/css/a.css"}) {
          struct stat st {};
          ASSERT_EQ(::stat((doc + made).c_str(), &st), 0) << made;
          EXPECT_EQ(st.st_uid, static_cast<uid_t>(p.bob.UID)) << made;
          EXPECT_EQ(st.st_gid, static_cast<gid_t>(p.bob.GID)) << made;
        }

        // A link of the pulled name is never written through; a destination outside is refused.
        std::string before = ReadText("/etc/hostname");
        fs::create_symlink("/etc/hostname", doc + "/hostname");
        fs::create_directory_symlink("/etc", doc + "/etclink");
        // A 400 comes from the check of the destination folder, before any transfer; a 502 comes
        // from the transfer. The link named hostname passes the first check, which looks at the
        // folder alone, and is stopped by the pull. The remote path / has no last name to use
        // locally. The unknown operation gets its 404 after the connection is made, since the
        // handler looks at the name that late.
        struct Case {
          std::string who, op, extra;
          int status;
          std::string reply;
        } cases[] = {
            {"bob", "pull", R"("path":"/pub/hostname","dest":"")", 502, "FTP download: not a file"},
            {"bob", "pull", R"("path":"/pub/hostname","dest":"etclink")", 400,
             "path outside the site"},
            {"bob", "pull", R"("path":"/","isDir":true,"dest":"")", 502,
             "FTP download: bad remote name"},
            {"bob", "pull", R"("path":"/pub/odd","isDir":true,"dest":"")", 502,
             "FTP download: bad remote name"},
            {"bob", "list", R"("path":"/nope")", 502, ""},
            {"bob", "push", R"("path":"/incoming","names":["site"])", 502,
             "FTP upload: read site: is a directory"},
            {"bob", "chmod", R"("path":"")", 404, "404 page not found"},
        };
        for (const Case& c : cases) {
          SCOPED_TRACE(c.op + " " + c.extra);
          Reply r = p.FTP(c.who, c.op, body(c.extra));
          EXPECT_EQ(r.status, c.status) << r.body;
          // An empty reply marks a message whose wording is the server's, so just the panel's
          // prefix is compared.
          if (c.reply.empty()) {
            EXPECT_TRUE(trimmed(r).starts_with("FTP list: ")) << r.body;
          } else {
            EXPECT_EQ(trimmed(r), c.reply);
          }
        }
        // Compared after all cases, so a write through either link in any of them would show.
        EXPECT_EQ(ReadText("/etc/hostname"), before);
        EXPECT_TRUE(fs::is_directory(doc + "/odd"));  // what came before the bad name stays

        // A destination that does not exist yet: a folder's pull makes it with its missing
        // parents, as bob, and a second pull into it replaces what the first brought; a file
        // needs its folder, so its pull fails and makes nothing; a way out through a link is
        // refused before anything is fetched.
        struct Into {
          // The paths in made and absent lie below the document root and are checked when not
          // empty.
          const char* name;
          std::string extra;
          int status;
          std::string reply, made, absent;
        } intos[] = {
            {"a folder into new folders", R"("path":"/pub/site","isDir":true,"dest":"new/deeper")",
             204, "", "/new/deeper/site/css/a.css", ""},
            {"the same folder again", R"("path":"/pub/site","isDir":true,"dest":"/new//deeper/")",
             204, "", "/new/deeper/site/index.html", ""},
            {"a file into a missing folder", R"("path":"/pub/hostname","dest":"missing/dir")", 502,
             "FTP download: open missing/dir: no such file or directory", "", "/missing"},
            {"a file into a made folder", R"("path":"/pub/hostname","dest":"new/deeper")", 204, "",
             "/new/deeper/hostname", ""},
            {"a folder through a link out",
             R"("path":"/pub/site","isDir":true,"dest":"etclink/new")", 400,
             "path outside the site", "", "/etclink/new"},
        };
        // The order matters: the second case needs the folder made by the first, and so does the
        // file pull into it. For new/deeper the destination check finds neither that folder nor
        // new, reaches the root and accepts. missing/dir passes the same way, so its failure is
        // the pull's 502, while etclink/new ends at the link with a 400.
        for (const Into& c : intos) {
          SCOPED_TRACE(c.name);
          Reply r = p.FTP("bob", "pull", body(c.extra));
          EXPECT_EQ(r.status, c.status) << r.body;
          EXPECT_EQ(trimmed(r), c.reply);
          if (!c.made.empty()) EXPECT_TRUE(fs::exists(doc + c.made)) << c.made;
          if (!c.absent.empty()) EXPECT_FALSE(fs::exists(doc + c.absent)) << c.absent;
        }
        EXPECT_EQ(ReadText(doc + "/new/deeper/site/index.html"), "<h1>remote</h1>\n");
        // The remote file refused earlier arrives here, as no link of that name stands in this
        // folder.
        EXPECT_EQ(ReadText(doc + "/new/deeper/hostname"), "overwritten\n");
        // The parents made on the way have to be bob's too, not just the pulled files.
        for (const char* made : {"/new", "/new/deeper", "/new/deeper/site/css/a.css"}) {
          struct stat st {};
          ASSERT_EQ(::stat((doc + made).c_str(), &st), 0) << made;
          EXPECT_EQ(st.st_uid, static_cast<uid_t>(p.bob.UID)) << made;
        }
        EXPECT_FALSE(fs::exists("/etc/new"));

        // Names that do not lead to a file of the site are passed over and the push still
        // succeeds, unlike the folder above, which fails it. The one file sent lands under its
        // last name, site/index.html as index.html, so the absent files are looked for by their
        // last names too.
        Reply pushed = p.FTP(
            "bob", "push",
            body(
                R"("path":"/incoming","names":["site/index.html","../../../etc/passwd","etclink/hostname"])"));
        EXPECT_EQ(pushed.status, 204) << pushed.body;
        EXPECT_EQ(ReadText("/srv/ftp/incoming/index.html"), "<h1>remote</h1>\n");
        EXPECT_FALSE(fs::exists("/srv/ftp/incoming/passwd"));
        EXPECT_FALSE(fs::exists("/srv/ftp/incoming/hostname"));

        // Account users reach public servers only, never this host's own public address;
        // administrators any. A refused login shows nothing of the password.
        for (const char* host : {"localhost", "10.9.0.21", "203.0.113.1"}) {
          Reply refused =
              p.FTP("bob", "list",
                    fmt::format(R"({{"host":"{}","user":"remote","pass":"remote-pass"}})", host));
          EXPECT_EQ(refused.status, 400) << host;
          EXPECT_TRUE(has(refused, "points at a private or internal address")) << refused.body;
        }
        // The same private address that bob was refused answers an administrator, for whom the
        // address check is skipped.
        Reply admin =
            p.FTP("root", "list", R"({"host":"10.9.0.21","user":"remote","pass":"remote-pass"})");
        EXPECT_EQ(admin.status, 200) << admin.body;
        Reply wrong = p.FTP("bob", "list",
                            R"({"host":"203.0.113.21","user":"remote","pass":"wrong-pass-77"})");
        EXPECT_EQ(wrong.status, 502);
        EXPECT_TRUE(trimmed(wrong).starts_with("FTP: ")) << wrong.body;
        // The reply passes on the connection's error text, so it is searched for the password that
        // was sent.
        EXPECT_FALSE(has(wrong, "wrong-pass-77"));
        // A blank host skips the address check, so the error comes from the connection step, with
        // its prefix and a 502 instead of a 400.
        Reply blank = p.FTP("bob", "list", R"({"host":""})");
        EXPECT_EQ(blank.status, 502);
        EXPECT_EQ(trimmed(blank), "FTP: host required");
        // Decoding fails before any connection is made; the message is the decoder's, so the
        // status alone is checked.
        Reply bad = p.FTP("bob", "list", "{not json");
        EXPECT_EQ(bad.status, 400);
        // Alice sends her own cookie and token and an FTP login that works for bob, so what is
        // left to refuse is the site, which is not hers.
        Reply other = p.panel.Do(
            "POST", std::string("/app/sites/") + kSite + "/ftp/list",
            {"-H", "Cookie: " + p.cookies["alice"], "-H", "X-CSRF-Token: " + p.csrfs["alice"],
             "--data-binary", body(R"("path":"")")});
        EXPECT_EQ(other.status, 404);
      },
      /*net=*/true);
}

}  // namespace
}  // namespace panel::server
