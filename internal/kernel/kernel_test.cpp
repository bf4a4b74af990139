/*
 * Tests the kernel parameter code end to end: memory-based presets, host probes, the rows and form
 * of the settings page, sysctl parsing, and the apply that writes a drop-in, loads it and reads it
 * back. Two helpers stand in for the machine. Fixture feeds the page functions a configuration and
 * probe callbacks, while Apply feeds applySysctl and setSysctlKey callbacks that record commands,
 * saved sets and tracked files. Both build callbacks that point back into the helper, so a test
 * can change a field between calls and the next call sees it. Files go under temporary
 * directories, and the one test that runs the real sysctl does so inside separate network
 * namespaces.
 */
#include "internal/kernel/kernel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/system.h"

namespace panel::kernel {
namespace {

using system::testing::TempDir;
using system::testing::WriteFile;

// A configuration on a temporary root and a host with the memory given.
struct Fixture {
  TempDir root{"kernel-test"};
  config::Store cfg;
  std::map<std::string, std::string> running = {{"net.core.somaxconn", "4096"},
                                                {"net.ipv4.tcp_rmem", "4096 131072 6291456"}};
  // In kB, as in /proc/meminfo, so this is 4 GiB.
  int64_t ram = 4194304;
  bool bbr = true, conntrack = true;

  Fixture() { cfg.Set(config::Default(root.str())); }
  // The callbacks capture this and read the fields when called, so changes to running, bbr or
  // conntrack made after this call still show. The returned Host must not outlive the fixture.
  Host host() {
    return {.ramKB = [this] { return ram; },
            .sysctlNow =
                [this](std::string_view k) {
                  auto it = running.find(std::string(k));
                  // An empty string stands for a parameter the host does not have, and the capture
                  // of defaults skips such keys.
                  return it == running.end() ? std::string() : it->second;
                },
            .bbrAvailable = [this] { return bbr; },
            .conntrackLoaded = [this] { return conntrack; }};
  }
  CoreRows rows() {
    // The translator returns the key it is given, so tests can compare message keys such as
    // core.r_conntrack_note instead of translated text. The call also has a side effect: it may
    // store captured defaults in cfg.
    return coreParamRows([](std::string_view k) { return std::string(k); }, cfg, host());
  }
};

// Returns a reference into r, so r must outlive its use. Passing a temporary works only within the
// same full expression. A missing key throws, which fails the test instead of reading a wrong row.
const CoreParamRow& rowOf(const CoreRows& r, std::string_view key) {
  for (const CoreParamRow& row : r.Rows)
    if (row.Key == key) return row;
  throw std::runtime_error("no row " + std::string(key));
}

// Pins the preset formulas at their floors, at their caps and in between. At 4 GiB the High buffer
// is 4294967296 / 128 = 33554432 bytes; 1 GiB would give 8388608 and is raised to 16777216, and 16
// GiB would give 134217728 and is cut to 67108864.
TEST(KernelPresets, FollowTheHostsMemory) {
  struct Case {
    const char* name;
    int64_t ramKB;
    // The suffixes Cons, Bal and High match the preset fields of the same name. The values are
    // strings because presets are written as sysctl text, and tcp_rmem holds three numbers in one
    // value.
    std::string rmemBal, rmemHigh, tcpRmemBal, tcpRmemHigh, twBal, twHigh, ctCons, ctBal, ctHigh;
  };
  // An amount that is no power of two shows where integer division truncates. For the time-wait
  // buckets kB become MB first: 4026531 / 1024 = 3932, times 32 gives 125824. Multiplying first
  // would give 125829 and fail the case.
  const int64_t almost4 = 4194304 * 96 / 100;  // 4026531 kB
  const Case cases[] = {
      {"1 GiB: floors", 1048576, "8388608", "16777216", "4096 131072 8388608",
       "4096 262144 16777216", "32768", "65536", "32768", "65536", "131072"},
      {"4 GiB", 4194304, "8388608", "33554432", "4096 131072 8388608", "4096 262144 33554432",
       "131072", "262144", "131072", "262144", "524288"},
      {"16 GiB: caps", 16777216, "16777216", "67108864", "4096 131072 16777216",
       "4096 262144 67108864", "524288", "1048576", "524288", "1048576", "2097152"},
      {"96 % of 4 GiB: no rounding", almost4, "8388608", std::to_string(almost4 * 1024 / 128),
       "4096 131072 8388608", "4096 262144 " + std::to_string(almost4 * 1024 / 128),
       std::to_string(almost4 / 1024 * 32), std::to_string(almost4 / 1024 * 64),
       std::to_string(almost4 * 1024 / 32768), std::to_string(almost4 * 1024 / 16384),
       std::to_string(almost4 * 1024 / 8192)},
      {"no memory read", 0, "8388608", "16777216", "4096 131072 8388608", "4096 262144 16777216",
       "32", "64", "0", "0", "0"},
  };
  // With zero memory the time-wait presets are 32 and 64, what one MB would give, while the
  // conntrack presets become 0. The buffer presets fall back to their floors.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Presets rmem = corePresets("net.core.rmem_max", c.ramKB, true);
    EXPECT_EQ(rmem.Bal, c.rmemBal);
    EXPECT_EQ(rmem.High, c.rmemHigh);
    // The send buffer limit shares the High value of the receive buffer limit, so the table has no
    // column of its own for it.
    EXPECT_EQ(corePresets("net.core.wmem_max", c.ramKB, true).High, c.rmemHigh);
    Presets tcp = corePresets("net.ipv4.tcp_rmem", c.ramKB, true);
    EXPECT_EQ(tcp.Bal, c.tcpRmemBal);
    EXPECT_EQ(tcp.High, c.tcpRmemHigh);
    Presets tw = corePresets("net.ipv4.tcp_max_tw_buckets", c.ramKB, true);
    EXPECT_EQ(tw.Bal, c.twBal);
    EXPECT_EQ(tw.High, c.twHigh);
    Presets ct = corePresets("net.netfilter.nf_conntrack_max", c.ramKB, true);
    EXPECT_EQ(ct.Cons, c.ctCons);
    EXPECT_EQ(ct.Bal, c.ctBal);
    EXPECT_EQ(ct.High, c.ctHigh);
  }
  // The last argument says whether BBR is available. It decides the congestion control preset,
  // which does not come from the amount of memory.
  EXPECT_EQ(corePresets("net.ipv4.tcp_congestion_control", 4194304, false).High, "cubic");
  EXPECT_EQ(corePresets("net.ipv4.tcp_congestion_control", 4194304, true).Bal, "bbr");
}

TEST(KernelProbes, ReadMemoryAndRelease) {
  TempDir dir("kernel-probes");
  struct Case {
    const char* text;
    int64_t want;
  };
  // MemTotal is found although another line comes first. A missing line and a value that is no
  // number both give 0, the same answer as a missing file below, so callers need to handle just
  // one failure value.
  const Case cases[] = {{"MemFree: 12 kB\nMemTotal:        4194304 kB\n", 4194304},
                        {"MemFree: 12 kB\n", 0},
                        {"MemTotal: lots kB\n", 0}};
  for (const Case& c : cases) {
    WriteFile(dir.str() + "/meminfo", c.text);
    EXPECT_EQ(ramKB(dir.str() + "/meminfo"), c.want) << c.text;
  }
  EXPECT_EQ(ramKB(dir.str() + "/missing"), 0);
  // The spaces and the newline around the release must be trimmed, since the expected string has
  // neither.
  WriteFile(dir.str() + "/osrelease", " 6.1.0-test\n");
  EXPECT_EQ(kernelRelease(dir.str() + "/osrelease"), "6.1.0-test");
  // The lookup passes the name without its compression suffix, so tcp_bbr.ko has to match
  // tcp_bbr.ko.xz as a prefix.
  WriteFile(dir.str() + "/tcp_bbr.ko.xz", "");
  EXPECT_TRUE(fileExistsGlob(dir.str() + "/tcp_bbr.ko"));
  EXPECT_FALSE(fileExistsGlob(dir.str() + "/other.ko"));
  // The argument takes the place of the proc root. Tracking counts as loaded once
  // sys/net/netfilter/nf_conntrack_max exists below it, which is why the answer flips after the
  // next write.
  EXPECT_FALSE(conntrackLoaded(dir.str()));
  WriteFile(dir.str() + "/sys/net/netfilter/nf_conntrack_max", "65536\n");
  EXPECT_TRUE(conntrackLoaded(dir.str()));
}

// The rows read the applied set over the running values, capture the running values as the
// host's defaults once, disable connection tracking when it is not loaded, and the form keeps
// the extra keys while a blank or disabled field leaves the set.
TEST(KernelRows, CaptureDefaultsOnceAndReadTheForm) {
  Fixture f;
  f.bbr = false;
  f.conntrack = false;
  CoreRows r = f.rows();
  // An assertion that stops the test, because front() on the next line would be undefined on an
  // empty list.
  ASSERT_EQ(r.Rows.size(), 12u);
  // Form field names are the key with dots turned into underscores and k_ in front; the form
  // further down uses the same scheme.
  EXPECT_EQ(r.Rows.front().Field, "k_net_core_somaxconn");
  EXPECT_EQ(rowOf(r, "net.core.somaxconn").Cur, "4096");
  // Building the rows wrote to the configuration. Of the twelve parameters just the two with a
  // running value are captured; the empty ones are left out and not stored as blanks.
  EXPECT_EQ(
      f.cfg.Get()->Kernel.Defaults,
      (SysctlMap{{"net.core.somaxconn", "4096"}, {"net.ipv4.tcp_rmem", "4096 131072 6291456"}}));
  EXPECT_EQ(rowOf(r, "net.core.rmem_max").Def, "212992");  // not captured: the stock value
  const CoreParamRow& cong = rowOf(r, "net.ipv4.tcp_congestion_control");
  // Without BBR an extra message is appended after a space to the normal explanation, hence the
  // check on the ending.
  EXPECT_TRUE(cong.Explain.ends_with(" core.r_cong_nobbr")) << cong.Explain;
  EXPECT_EQ(cong.Bal, "cubic");
  const CoreParamRow& ct = rowOf(r, "net.netfilter.nf_conntrack_max");
  EXPECT_TRUE(ct.Disabled);
  EXPECT_EQ(ct.Note, "core.r_conntrack_note");

  // vm.swappiness and fs.a have no row on the page. They play the extra keys that a submitted form
  // must not drop.
  ASSERT_TRUE(f.cfg.Update([](config::Config& c) {
    c.Kernel.Sysctl = {{"net.core.somaxconn", "16384"}, {"vm.swappiness", "10"}, {"fs.a", "1"}};
  }));
  // The host now differs from both the applied set and the captured default, so the checks below
  // can tell which of the three sources each value came from.
  f.running["net.core.somaxconn"] = "999";
  std::map<std::string, std::string> form = {{"k_net_core_somaxconn", " 32768 "},
                                             {"k_net_ipv4_tcp_fin_timeout", ""},
                                             {"k_net_netfilter_nf_conntrack_max", "1"}};
  // Traced through the form: " 32768 " is trimmed and replaces 16384, the blank timeout is left
  // out, and the posted conntrack value 1 is ignored because its row is disabled. The two extra
  // keys come from the stored set.
  SysctlMap got = coreFormSysctl(
      [&](std::string_view k) {
        auto it = form.find(std::string(k));
        return it == form.end() ? std::string() : it->second;
      },
      f.cfg, f.host());
  EXPECT_EQ(got,
            (SysctlMap{{"fs.a", "1"}, {"net.core.somaxconn", "32768"}, {"vm.swappiness", "10"}}));
  // Still 16384, not 32768: reading the form returns a set and does not store it. The running 999
  // loses to the applied value.
  EXPECT_EQ(rowOf(f.rows(), "net.core.somaxconn").Cur, "16384");
  EXPECT_EQ(f.cfg.Get()->Kernel.Defaults.at("net.core.somaxconn"), "4096");  // not again
  EXPECT_EQ(coreExtraKV(*f.cfg.Get()), (std::vector<std::pair<std::string, std::string>>{
                                           {"fs.a", "1"}, {"vm.swappiness", "10"}}));
}

TEST(ParseSysctl, SkipsWhatIsNoEntry) {
  // A key with an empty value is an entry, but an empty key or a line without an equals sign is
  // not.
  EXPECT_EQ(parseSysctl("a=1\n# x\n; y\nb=\n=z\nnoeq"), (SysctlMap{{"a", "1"}, {"b", ""}}));
  // The first line has to split at its first equals sign, or a key named "k = v" would remain
  // beside k. The later line then replaces the value.
  EXPECT_EQ(parseSysctl("  k = v = w \r\nk = later"), (SysctlMap{{"k", "later"}}));
  EXPECT_TRUE(parseSysctl("").empty());
}

// An apply on files of a temporary root: what it writes, runs and stores.
struct Apply {
  TempDir dir{"kernel-apply"};
  std::vector<std::string> ran, tracked;
  std::vector<SysctlMap> saved;
  std::string output;  // what the sysctl load prints
  bool realLoad = false;
  std::map<std::string, std::string> live;  // what the host holds, where it differs
  // The programs that fail under systemd-run: what they print and their error.
  std::map<std::string, std::pair<std::string, std::string>> failing;
  base::StringWriter log;

  // The callbacks refer to this object, so it must outlive the returned deps. The two directories
  // are created here, so a drop-in that is absent after an apply was not written, rather than
  // lacking a place to go.
  ApplyDeps deps() {
    ApplyDeps d;
    d.DropIn = dir.str() + "/sysctl.d/99-panel-core.conf";
    d.BBRModules = dir.str() + "/modules-load.d/panel-bbr.conf";
    std::filesystem::create_directories(dir.str() + "/sysctl.d");
    std::filesystem::create_directories(dir.str() + "/modules-load.d");
    d.Run = [this](const std::string& name, const std::vector<std::string>& args) {
      std::string line = name;
      for (const std::string& a : args) line += " " + a;
      ran.push_back(line);
      // Commands arrive as systemd-run --pipe --quiet --collect program ..., so args[3] is the
      // wrapped program, for example modprobe. Shorter calls are matched by their own name. This
      // check precedes the real load, so a listed failure wins over it.
      if (auto it = failing.find(args.size() > 3 ? args[3] : name); it != failing.end())
        return std::pair<std::string, base::Result<void>>(it->second.first,
                                                          base::Err("{}", it->second.second));
      if (realLoad && args.size() == 6 && args[3] == "sysctl") {
        // In a network namespace of its own: never the host's parameters.
        system::Output o = system::RunOutputFull("unshare", {"-n", "sysctl", "-p", args[5]});
        return std::pair<std::string, base::Result<void>>(o.text, o.err);
      }
      return std::pair<std::string, base::Result<void>>(output, {});
    };
    d.Save = [this](const SysctlMap& m) -> base::Result<void> {
      saved.push_back(m);
      return {};
    };
    d.Track = [this](const std::vector<std::string>& files) { tracked = files; };
    // The host holds what the test says it does, and else what the drop-in asks.
    d.Read = [this, dropIn = d.DropIn](std::string_view key) {
      std::string k(key);
      // An entry with an empty value also counts, which lets a test present a key as unreadable.
      if (auto it = live.find(k); it != live.end()) return it->second;
      // The namespace used by the load is gone once that command exits, taking its values along.
      // So the read loads the drop-in again in a new namespace and queries the key there. The
      // semicolon lets the query run even if the load refused a key.
      if (realLoad) {
        system::Output o = system::RunOutputFull(
            "unshare",
            {"-n", "sh", "-c", "sysctl -q -p " + dropIn + " 2>/dev/null; sysctl -n " + k});
        return std::string(base::TrimSpace(o.text));
      }
      // By default each requested key seems to have taken effect, so an apply succeeds unless live
      // or failing says otherwise. A missing drop-in reads as no keys.
      SysctlMap asked = parseSysctl(base::ReadFile(dropIn).value_or(""));
      auto it = asked.find(k);
      return it == asked.end() ? std::string() : it->second;
    };
    return d;
  }
};

TEST(ApplySysctl, WritesLoadsAndRecords) {
  Apply a;
  ApplyDeps d = a.deps();
  ASSERT_TRUE(applySysctl(parseSysctl("a=1\n# x\n; y\nb=\n=z\nnoeq"), a.log, d));
  auto text = base::ReadFile(d.DropIn);
  ASSERT_TRUE(text);
  // Entries are rewritten as "key = value", and the empty value of b is kept, leaving a space
  // after the equals sign.
  EXPECT_EQ(*text, std::string(kDropInHeader) + "\na = 1\nb = \n");
  EXPECT_TRUE(a.log.str().ends_with("==> done\n")) << a.log.str();
  EXPECT_NE(a.log.str().find("==> wrote " + d.DropIn + " (2 keys)"), std::string::npos);
  EXPECT_EQ(a.ran,
            std::vector<std::string>{"systemd-run --pipe --quiet --collect sysctl -p " + d.DropIn});
  EXPECT_EQ(a.saved, (std::vector<SysctlMap>{{{"a", "1"}, {"b", ""}}}));
  EXPECT_EQ(a.tracked, std::vector<std::string>{d.DropIn});
  EXPECT_FALSE(std::filesystem::exists(d.BBRModules));

  // Only the exact "bbr" loads the module and writes its file.
  a.ran.clear();
  ASSERT_TRUE(applySysctl({{"net.ipv4.tcp_congestion_control", "bbr"}}, a.log, d));
  // Loading the module has to come before the sysctl load, because the kernel accepts bbr as a
  // value only when that algorithm is available.
  EXPECT_EQ(a.ran.front(), "systemd-run --pipe --quiet --collect modprobe tcp_bbr");
  EXPECT_EQ(*base::ReadFile(d.BBRModules), "tcp_bbr\n");
  EXPECT_EQ(a.tracked, (std::vector<std::string>{d.BBRModules, d.DropIn}));

  // Empty: the header alone.
  ASSERT_TRUE(applySysctl({}, a.log, d));
  EXPECT_EQ(*base::ReadFile(d.DropIn), std::string(kDropInHeader) + "\n");
}

// The verdict comes from the host: a key that does not hold its value after the load fails the
// apply naming what it holds, and a BBR whose module would not load says so, names what the
// kernel offers and never ends "done".
TEST(ApplySysctl, SaysWhatHappenedOnThisHost) {
  // Each case pairs a requested set with what the host reports afterwards. In the second one
  // tcp_rmem is read back with tabs where the request has spaces; the expected error names only
  // somaxconn, so the comparison must ignore that difference in whitespace.
  struct Case {
    const char* name;
    SysctlMap asked;
    // Keys missing here read back as requested, which is how the last case succeeds with an empty
    // map.
    std::map<std::string, std::string> live;
    bool modprobeMissing;
    const char* err;  // empty: done
    std::vector<std::string> lines;
  } cases[] = {
      {"BBR without modprobe on the host",
       {{"net.ipv4.tcp_congestion_control", "bbr"}, {"net.core.somaxconn", "4096"}},
       {{"net.ipv4.tcp_congestion_control", "cubic"},
        {"net.ipv4.tcp_available_congestion_control", "reno cubic"}},
       true,
       "not in effect on this host: net.ipv4.tcp_congestion_control is cubic (asked bbr); the "
       "kernel offers reno cubic",
       {"!! tcp_bbr could not be loaded on this host: Failed to find executable modprobe: No "
        "such file or directory"}},
      {"a key the kernel keeps at another value",
       {{"net.core.somaxconn", "65536"}, {"net.ipv4.tcp_rmem", "4096 131072 6291456"}},
       {{"net.core.somaxconn", "4096"}, {"net.ipv4.tcp_rmem", "4096	131072	6291456"}},
       false,
       "not in effect on this host: net.core.somaxconn is 4096 (asked 65536)",
       {"!! not in effect: net.core.somaxconn is 4096 (asked 65536)"}},
      {"a key that cannot be read back",
       {{"vm.swappiness", "10"}},
       {{"vm.swappiness", ""}},
       false,
       "not in effect on this host: vm.swappiness is unreadable (asked 10)",
       {}},
      {"BBR loaded and in use",
       {{"net.ipv4.tcp_congestion_control", "bbr"}},
       {},
       false,
       "",
       {"==> done"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Apply a;
    a.live = c.live;
    if (c.modprobeMissing) {
      // The first string is the program's output and the second its error. The expected log line
      // shows the reason once, without the trailing newline.
      a.failing["modprobe"] = {"Failed to find executable modprobe: No such file or directory\n",
                               "Failed to find executable modprobe: No such file or directory"};
    }
    ApplyDeps d = a.deps();
    auto r = applySysctl(c.asked, a.log, d);
    if (*c.err == '\0') {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      // Stops the test on an unexpected success, since error() below is valid only on a failed
      // result.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
      EXPECT_EQ(a.log.str().find("==> done"), std::string::npos) << a.log.str();
      // A failed verdict comes after the save, so the requested set stays recorded once.
      EXPECT_EQ(a.saved.size(), 1u) << "the set is kept as asked";
    }
    for (const std::string& want : c.lines)
      EXPECT_NE(a.log.str().find(want + "\n"), std::string::npos) << want << "\n" << a.log.str();
  }
}

// Entries that would add a line of their own or a value of the wrong kind are refused before
// anything is written.
TEST(ApplySysctl, RefusesEntriesThatAreNoSysctl) {
  // Covers line breaks inside a value, malformed keys, and values that do not fit their key: a
  // negative count, two numbers where tcp_rmem takes three, and names with a space or a path.
  const std::pair<std::string, std::string> bad[] = {
      {"net.core.somaxconn", "1\nkernel.core_pattern = |/tmp/x"},
      {"vm.swappiness", "1\rkernel.x = 2"},
      {"kernel/core_pattern", "core"},
      {"net.core..x", "1"},
      {"net.core.somaxconn", "-1"},
      {"net.ipv4.tcp_rmem", "4096 131072"},
      {"net.core.default_qdisc", "fq codel"},
      {"net.ipv4.tcp_congestion_control", "../bbr"},
  };
  for (const auto& [k, v] : bad) {
    // A new helper for each entry, so a file or saved set left by one entry cannot affect the
    // checks of the next.
    Apply a;
    ApplyDeps d = a.deps();
    auto r = applySysctl({{k, v}}, a.log, d);
    ASSERT_FALSE(r) << k;
    EXPECT_TRUE(r.error().message().starts_with("invalid sysctl entry \"")) << r.error().message();
    EXPECT_FALSE(std::filesystem::exists(d.DropIn));
    EXPECT_TRUE(a.saved.empty());
  }
  // Counterparts to the refusals: digits and a hyphen are fine within a key segment, a triple may
  // have three numbers, and an empty value is accepted even for a numeric key.
  EXPECT_TRUE(validSysctlEntry("net.ipv4.conf.eth0-1.rp_filter", "1"));
  EXPECT_TRUE(validSysctlEntry("net.ipv4.tcp_wmem", "4096 32768 8388608"));
  EXPECT_TRUE(validSysctlEntry("net.core.somaxconn", ""));
}

// The Balanced per-namespace keys through the real sysctl inside a network namespace of its
// own; an unknown key makes the job fail naming it, with the set still recorded.
TEST(ApplySysctl, LoadsThroughTheRealSysctlInANamespace) {
  // Being root is not enough, as a container may still forbid new namespaces, so unshare is tried
  // once with a harmless command.
  if (::geteuid() != 0 || !system::RunOutput("unshare", {"-n", "true"}))
    GTEST_SKIP() << "needs root and network namespaces";
  const int64_t ram = 4194304;
  SysctlMap balanced;
  // These keys exist separately in each network namespace, so loading them there leaves the host's
  // values alone.
  for (const char* key :
       {"net.core.somaxconn", "net.ipv4.tcp_rmem", "net.ipv4.tcp_wmem",
        "net.ipv4.tcp_max_syn_backlog", "net.ipv4.tcp_max_tw_buckets", "net.ipv4.tcp_fin_timeout"})
    balanced[key] = corePresets(key, ram, false).Bal;
  Apply a;
  a.realLoad = true;
  ApplyDeps d = a.deps();
  ASSERT_TRUE(applySysctl(balanced, a.log, d)) << a.log.str();
  // This line is printed by the real sysctl, which shows that the output of the command reaches
  // the log.
  EXPECT_NE(a.log.str().find("net.core.somaxconn = 16384"), std::string::npos) << a.log.str();
  EXPECT_TRUE(a.log.str().ends_with("==> done\n"));

  balanced["net.core.panel_no_such_key"] = "1";
  auto r = applySysctl(balanced, a.log, d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sysctl refused net.core.panel_no_such_key");
  EXPECT_NE(a.log.str().find("!! some keys may not have applied: "), std::string::npos);
  // The recorded set includes the refused key, exactly as requested.
  EXPECT_EQ(a.saved.back(), balanced);
}

// Another page's key joins the applied set in the drop-in, and a second value replaces the
// first without losing the others.
TEST(SetSysctlKey, GoesIntoTheDropInBesideTheAppliedKeys) {
  Apply a;
  ApplyDeps d = a.deps();
  // The same base set is passed on both rounds and lacks the conntrack key, so the function itself
  // has to add the key to what it is given.
  const SysctlMap applied = {{"net.core.somaxconn", "4096"}};
  for (const char* size : {"262144", "524288"}) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(setSysctlKey(applied, "net.netfilter.nf_conntrack_max", size, a.log, d))
        << a.log.str();
    const SysctlMap want = {{"net.core.somaxconn", "4096"},
                            {"net.netfilter.nf_conntrack_max", size}};
    // The whole file is compared, so a leftover 262144 line after the second round would fail
    // here.
    EXPECT_EQ(*base::ReadFile(d.DropIn), dropInText(want));
    EXPECT_EQ(a.saved.back(), want);
    EXPECT_EQ(a.tracked, std::vector<std::string>{d.DropIn});
  }
}

TEST(RefusedKeys, NamesWhatSysctlReports) {
  // Sysctl reports a refusal in two shapes: a path below /proc/sys, whose slashes become dots, and
  // a key in quotes. Ordinary "key = value" output names no refused key, and the result keeps the
  // order of the messages.
  EXPECT_EQ(
      refusedKeys("a = 1\nsysctl: cannot stat /proc/sys/net/core/nope: No such file or "
                  "directory\nsysctl: setting key \"net.core.somaxconn\": Invalid argument\n"),
      (std::vector<std::string>{"net.core.nope", "net.core.somaxconn"}));
  EXPECT_TRUE(refusedKeys("net.core.somaxconn = 16384\n").empty());
}

}  // namespace
}  // namespace panel::kernel
