// The delegation walk over a hierarchy of real named servers on loopback (a root, a top-level
// domain, a child zone and a chain of nested delegations), with the root list injected.

#include "internal/dns/delegation.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "internal/dns/bind_testing.h"
#include "internal/dns/manager.h"
#include "internal/state/state.h"

namespace panel::dns {
namespace {

using testing::Dig;
using testing::FailChild;
using testing::InBindSandbox;
using testing::ReadText;
using testing::WriteFile;

struct Zone {
  std::string name;  // without the trailing dot ("." for the root)
  std::string text;
};
// What one server address serves.
struct View {
  std::string addr;
  std::vector<Zone> zones;
};

// A zone file: SOA and apex NS at ns, then body.
std::string zoneText(const std::string& zone, const std::string& ns, const std::string& body) {
  std::string origin = zone == "." ? "." : zone + ".";
  std::string mailbox = zone == "." ? "hostmaster." : "hostmaster." + origin;
  return "$ORIGIN " + origin + "\n$TTL 300\n@ SOA " + ns + " " + mailbox +
         " 1 3600 600 86400 300\n@ NS " + ns + "\n" + body;
}

// One named answering each of its addresses from that address's own view, so that a single
// process can stand for several servers of the hierarchy. Its files live where BIND's packaged
// confinement lets it read and write.
class Named {
 public:
  Named(const std::string& name, const std::vector<View>& views) : name(name) {
    std::string conf = "/etc/bind/" + name + ".conf", dir = "/var/cache/bind/" + name;
    std::string listen, config;
    for (size_t i = 0; i < views.size(); ++i) {
      const auto& v = views[i];
      if (std::system(("ip addr add " + v.addr + "/32 dev lo").c_str()) != 0) FailChild("ip addr");
      listen += v.addr + "; ";
      config += "view \"v" + std::to_string(i) + "\" { match-destinations { " + v.addr + "; };\n";
      for (size_t j = 0; j < v.zones.size(); ++j) {
        const auto& z = v.zones[j];
        std::string file =
            "/var/lib/bind/" + name + "-" + std::to_string(i) + "-" + std::to_string(j) + ".db";
        WriteFile(file, z.text);
        config += "  zone \"" + z.name + "\" { type primary; file \"" + file + "\"; };\n";
      }
      config += "};\n";
    }
    WriteFile(conf, "options { directory \"" + dir + "\"; pid-file none; listen-on port 53 { " +
                        listen +
                        "}; listen-on-v6 { none; }; recursion no; minimal-responses no; "
                        "dnssec-validation no; notify no; };\ncontrols { };\n" +
                        config);
    if (std::system(("mkdir -p " + dir + " && chown bind:bind " + dir).c_str()) != 0) {
      FailChild("named directory");
    }
    pid = ::fork();
    if (pid == 0) {
      int log =
          ::open(("/run/named/" + name + ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::execlp("named", "named", "-g", "-u", "bind", "-c", conf.c_str(), nullptr);
      ::_exit(127);
    }
    // A loaded host may take named well past ten seconds to load its zones.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    for (const auto& v : views) {
      for (const auto& z : v.zones) {
        while (Dig(z.name, "SOA", v.addr).empty() && std::chrono::steady_clock::now() < until) {
          ::usleep(20000);
        }
        EXPECT_NE(Dig(z.name, "SOA", v.addr), "")
            << name << " does not serve " << z.name << " at " << v.addr << "\n"
            << ReadText("/run/named/" + name + ".log");
      }
    }
  }
  ~Named() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }

 private:
  std::string name;
  pid_t pid = -1;
};

// The names of the nested chain: deep.test, l1.deep.test, l2.l1.deep.test, ...
std::string chainZone(int level) {
  std::string z = "deep.test";
  for (int i = 1; i < level; ++i) z = "l" + std::to_string(i) + "." + z;
  return z;
}
std::string chainAddr(int level) { return "127.0.53." + std::to_string(20 + level); }

// The hierarchy: the root (127.0.53.1) delegates test. to the top-level server (127.0.53.2),
// which delegates the second-level zones below; the child server (127.0.53.3) serves
// hosted.test and noglue.test and is also the lame server of lame.test; the chain server holds
// fifteen nested zones under deep.test, one per address, each delegating the next.
void withHierarchy(const std::function<void()>& body) {
  InBindSandbox([&] {
    system::testing::TempDir etc("dns-test");
    WriteFile(etc / "hosts", "127.0.0.1 localhost\n127.0.53.3 ns.outside.example\n");
    // Nothing answers there: a name that is not in the hosts file fails at once.
    WriteFile(etc / "resolv.conf", "nameserver 127.0.53.8\noptions timeout:1 attempts:1\n");
    for (const char* f : {"hosts", "resolv.conf"}) {
      std::string target = std::string("/etc/") + f;
      if (::mount((etc / f).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        FailChild(target.c_str());
      }
    }
    Named root("root", {{"127.0.53.1", {{".", zoneText(".", "a.roots.", R"(
a.roots. A 127.0.53.1
test. NS ns.nic.test.
ns.nic.test. A 127.0.53.2
)")}}}});
    Named tld("tld", {{"127.0.53.2", {{"test", zoneText("test", "ns.nic.test.", R"(
ns.nic A 127.0.53.2
panel NS ns1.panel
ns1.panel A 127.0.53.3
hosted NS NS1.Panel.Test.
hosted NS ns2.elsewhere.example.
other NS ns.elsewhere.example.
vanity NS ns1.vanity
ns1.vanity A 127.0.53.3
noglue NS ns.outside.example.
unresolvable NS ns.nowhere.example.
lame NS ns.lame
ns.lame A 127.0.53.3
loop NS ns.loop
ns.loop A 127.0.53.2
deep NS ns.deep
ns.deep A )" + chainAddr(1) + "\n")}}}});
    auto withSub = [](const std::string& zone) {
      return zoneText(zone, "ns1.panel.test.",
                      "www A 192.0.2.10\nsub NS ns.sub\nns.sub A 127.0.53.4\n");
    };
    Named child(
        "child",
        {{"127.0.53.3",
          {{"hosted.test", withSub("hosted.test")}, {"noglue.test", withSub("noglue.test")}}}});
    std::vector<View> chain;
    for (int level = 1; level <= 15; ++level) {
      std::string next = "l" + std::to_string(level);
      chain.push_back({chainAddr(level),
                       {{chainZone(level),
                         zoneText(chainZone(level), "ns." + chainZone(level) + ".",
                                  "ns A " + chainAddr(level) + "\n" + next + " NS ns." + next +
                                      "\nns." + next + " A " + chainAddr(level + 1) + "\n")}}});
    }
    Named deep("deep", chain);
    body();
  });
}

TEST(Delegation, WalksARealHierarchyFromTheInjectedRoots) {
  withHierarchy([] {
    system::testing::TempDir dir("dns-test");
    auto store = *state::Store::Open(dir.str());
    Manager m(*store);
    ASSERT_TRUE(m.AddNameserver("ns1.panel.test", "127.0.53.3"));
    const std::vector<std::string> roots = {"127.0.53.1"};
    struct Case {
      std::string name;
      std::vector<std::string> ns;  // empty: the walk fails with err
      bool toUs;
      std::string err;
    } cases[] = {
        {"Hosted.TEST.", {"ns1.panel.test", "ns2.elsewhere.example"}, true, ""},
        {"hosted.test", {"ns1.panel.test", "ns2.elsewhere.example"}, true, ""},
        {"other.test", {"ns.elsewhere.example"}, false, ""},
        // Delegated to its own vanity host name at our address: not a system nameserver.
        {"vanity.test", {"ns1.vanity.test"}, false, ""},
        // Three hops: root, top-level domain, then the child's own referral.
        {"sub.hosted.test", {"ns.sub.hosted.test"}, false, ""},
        // The top-level referral carries no glue: the child is found through the host's resolver.
        {"sub.noglue.test", {"ns.sub.noglue.test"}, false, ""},
        {"www.hosted.test",
         {},
         false,
         "no delegation found for www.hosted.test (not delegated yet?)"},
        {"nowhere.test", {}, false, "no delegation found for nowhere.test (not delegated yet?)"},
        // The delegated server refuses the zone; a refusal ends the query all the same.
        {"www.lame.test", {}, false, "no delegation found for www.lame.test (not delegated yet?)"},
        {"www.loop.test", {}, false, "delegation loop at loop.test."},
        {"www.unresolvable.test", {}, false, "cannot resolve nameservers for unresolvable.test"},
        // The sixteenth referral names the domain; one more level is too deep.
        {chainZone(15), {"ns." + chainZone(15)}, false, ""},
        {chainZone(16), {}, false, "delegation lookup too deep for " + chainZone(16) + "."},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto d = m.CheckDelegation(c.name, roots);
      if (!d) {
        EXPECT_EQ(d.error().message(), c.err);
        continue;
      }
      EXPECT_EQ(c.err, "") << "the walk succeeded";
      // named rotates the records of a set from one reply to the next.
      std::sort(d->NS.begin(), d->NS.end());
      EXPECT_EQ(d->NS, c.ns);
      EXPECT_EQ(d->ToUs, c.toUs);
    }
  });
}

// A UDP socket bound to addr:53 on loopback (the address added first) that answers nothing.
int silentServer(const std::string& addr) {
  if (std::system(("ip addr add " + addr + "/32 dev lo").c_str()) != 0) FailChild("ip addr");
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) FailChild("bind");
  return fd;
}

// A server at addr that answers its first query as upstream does, but only after delay: a
// slow server that does answer.
class SlowServer {
 public:
  SlowServer(const std::string& addr, const std::string& upstream, std::chrono::milliseconds delay)
      : fd(silentServer(addr)), worker([this, upstream, delay] { relay(upstream, delay); }) {}
  ~SlowServer() {
    worker.join();
    ::close(fd);
  }

 private:
  void relay(const std::string& upstream, std::chrono::milliseconds delay) {
    char buf[4096];
    sockaddr_in client{};
    socklen_t len = sizeof client;
    pollfd in{fd, POLLIN, 0};
    if (::poll(&in, 1, 5000) != 1) return;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&client), &len);
    if (n <= 0) return;
    std::this_thread::sleep_for(delay);
    int up = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in u{};
    u.sin_family = AF_INET;
    u.sin_port = htons(53);
    ::inet_pton(AF_INET, upstream.c_str(), &u.sin_addr);
    pollfd back{up, POLLIN, 0};
    if (::connect(up, reinterpret_cast<sockaddr*>(&u), sizeof u) == 0 &&
        ::send(up, buf, static_cast<size_t>(n), 0) == n && ::poll(&back, 1, 5000) == 1) {
      ssize_t m = ::recv(up, buf, sizeof buf, 0);
      if (m > 0)
        ::sendto(fd, buf, static_cast<size_t>(m), 0, reinterpret_cast<sockaddr*>(&client), len);
    }
    ::close(up);
  }

  int fd;
  std::thread worker;
};

// The servers of a referral are asked in order: a slow first server's answer is the referral
// even when a later one would answer sooner; a silent one costs its limit before the next is
// asked, and a walk where nobody answers (outbound DNS dropped) ends at its deadline.
TEST(Delegation, AsksTheServersInOrderAndEndsAtTheDeadline) {
  withHierarchy([] {
    std::vector<int> silent;
    std::vector<std::string> silentRoots;
    for (int last : {9, 10, 11}) {
      std::string addr = "127.0.53." + std::to_string(last);
      silent.push_back(silentServer(addr));
      silentRoots.push_back(addr);
    }

    // The root, slowly, before the child's own server: the root's referral to the top-level
    // domain is the answer, not the child's quicker one.
    {
      SlowServer slowRoot("127.0.53.12", "127.0.53.1", std::chrono::milliseconds(400));
      auto ref = queryReferral({"127.0.53.12:53", "127.0.53.3:53"}, "hosted.test.");
      ASSERT_TRUE(ref) << ref.error().message();
      EXPECT_EQ(ref->Owner, "test.");
    }
    // A silent first server costs its limit, then the next one answers.
    auto start = std::chrono::steady_clock::now();
    auto after = queryReferral({"127.0.53.9:53", "127.0.53.3:53"}, "hosted.test.",
                               std::chrono::milliseconds(300));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after->Owner, "hosted.test.");
    EXPECT_GE(took, std::chrono::milliseconds(300));

    // Nobody answers: each server waits its limit, and the last one's failure is the error.
    start = std::chrono::steady_clock::now();
    auto none = queryReferral(withPort53(silentRoots), "test.", std::chrono::milliseconds(300));
    took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
              "no answer from 127.0.53.11:53 (outbound DNS, UDP port 53, may be blocked or "
              "dropped)");
    EXPECT_GE(took, std::chrono::milliseconds(900));
    // A time-out proof, not a speed figure: each server waits the 300 ms limit it was given, not
    // the 4 s a server is given by default. The three limits cost 900 ms; the bound is over ten
    // times that and still under the 12 s the three defaults would cost.
    EXPECT_LT(took, std::chrono::milliseconds(10000));
    // The whole walk keeps to its deadline, however many servers its hop has left to ask.
    start = std::chrono::steady_clock::now();
    auto walk = DelegationNS("hosted.test", silentRoots, std::chrono::milliseconds(500));
    took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(walk);
    EXPECT_TRUE(walk.error().message().starts_with("no answer from 127.0.53.9:53"))
        << walk.error().message();
    // Proves the walk's deadline (500 ms here; the bound is six times it): its first server
    // alone would wait 4 s.
    EXPECT_LT(took, std::chrono::seconds(3));

    // Nobody listens at .8: that server drops out at once and the next one answers.
    // The walk's deadline (2 s) is below one exchange's limit: waiting on .8 would fail it.
    ASSERT_TRUE(DelegationNS("hosted.test", {"127.0.53.8", "127.0.53.1"}, std::chrono::seconds(2)));
    EXPECT_FALSE(queryReferral({"127.0.53.8:53"}, "test."));
    EXPECT_EQ(queryReferral({}, "test.").error().message(), "no response from 0 nameservers");

    // A refusal is a reply: it ends the query with its code and no nameservers.
    auto lame = queryReferral({"127.0.53.3:53", "127.0.53.1:53"}, "www.lame.test.");
    ASSERT_TRUE(lame);
    EXPECT_EQ(lame->Rcode, 5);
    EXPECT_TRUE(lame->NS.empty());
    for (int fd : silent) ::close(fd);
  });
}

TEST(Delegation, EndpointsPutIPv6AddressesInBrackets) {
  EXPECT_EQ(withPort53({"192.0.2.1", "2001:db8::53"}),
            (std::vector<std::string>{"192.0.2.1:53", "[2001:db8::53]:53"}));
}

}  // namespace
}  // namespace panel::dns
