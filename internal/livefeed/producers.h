#pragma once
// The periodic samplers behind the live status topics of the event stream: services, host
// vitals, the process table, connection counts, the mail queue, the dashboard and the firewall.
// Each runs only while a stream watches its topic (the bus starts and stops it), and each
// publishes only when its picture differs from the one it published last. Status pictures are
// for administrators: they are published with the administrators' scope, so an account user's
// subscription never receives them whatever topics it asked for.
//
//   livefeed::registerEventProducers(bus, {.vitals = [&] { return codec::EncodeJSON(stats()); },
//                                          .dash = ..., .mail = &mailStandIn, .fw = &fwStandIn});

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/events/bus.h"

namespace panel::livefeed {

// Remembers the last published picture (as its JSON text: equal texts are equal structures,
// since every record encodes its members in a fixed order) and passes on only a different one.
// It outlives stops and restarts of its producer; its lock is held only while comparing.
class onChange {
 public:
  std::optional<std::string> operator()(std::string value);

 private:
  std::mutex mu;  // guards last
  std::optional<std::string> last;
};

// One row of the process table.
struct topProc {
  int64_t Pid = 0;
  std::string Cmd;  // the full command line; "[name]" for a kernel thread
  std::string User;
  double CPU = 0;  // percent of one processor since the previous sample
  double Mem = 0;  // resident memory in percent of the host's

  template <class V>
  void fields(V& v) {
    v("Pid", Pid, "", {.json = "pid"});
    v("Cmd", Cmd, "", {.json = "cmd"});
    v("User", User, "", {.json = "user"});
    v("CPU", CPU, "", {.json = "cpu"});
    v("Mem", Mem, "", {.json = "mem"});
  }
};

// The process snapshot of the live system view.
struct topData {
  int64_t CPU = 0;  // busy share of all processors since the previous sample, percent
  int64_t Ncores = 0;
  std::vector<int64_t> Cores;  // each processor's busy share, in /proc/stat order
  int64_t MemPct = 0;
  std::string MemUsed;
  std::string MemTot;
  std::string Load;  // "%.2f  %.2f  %.2f"
  std::string Uptime;
  int64_t Tasks = 0;
  int64_t Running = 0;
  std::vector<topProc> Procs;  // busiest first

  template <class V>
  void fields(V& v) {
    v("CPU", CPU, "", {.json = "cpu"});
    v("Ncores", Ncores, "", {.json = "ncores"});
    v("Cores", Cores, "", {.json = "cores"});
    v("MemPct", MemPct, "", {.json = "memPct"});
    v("MemUsed", MemUsed, "", {.json = "memUsed"});
    v("MemTot", MemTot, "", {.json = "memTot"});
    v("Load", Load, "", {.json = "load"});
    v("Uptime", Uptime, "", {.json = "uptime"});
    v("Tasks", Tasks, "", {.json = "tasks"});
    v("Running", Running, "", {.json = "running"});
    v("Procs", Procs, "", {.json = "procs"});
  }
};

// The tick counts of one "cpu" line of /proc/stat.
struct cpuTick {
  uint64_t total = 0;
  uint64_t idle = 0;  // idle and I/O wait
};

// The host's line first, then each processor's; empty when the file cannot be read.
std::vector<cpuTick> readCPUStat(const std::string& procDir = "/proc");
// The busy percentage of every index present in both readings (integer arithmetic; 0 where the
// counters did not move or went backwards).
std::vector<int64_t> cpuUsage(const std::vector<cpuTick>& before,
                              const std::vector<cpuTick>& after);

// Samples the process table and the processors from procDir. CPU shares are measured between
// two samples (the previous call's readings and this one's), so the first sample shows 0 for
// every processor and process; nothing sleeps. rows 0 keeps every process.
class TopSampler {
 public:
  explicit TopSampler(std::string procDir = "/proc", size_t rows = 0);
  topData obsTopSnapshot();

 private:
  std::string procDir;
  size_t rows;
  std::mutex mu;                          // guards the previous readings and the user names
  std::map<int64_t, uint64_t> lastTicks;  // per PID, utime + stime
  std::vector<cpuTick> lastCPU;
  std::map<int64_t, std::string> userNames;  // uid -> name
};

// Established TCP connections to the local web ports (80, 443) and FTP port (21), from the
// output of "ss -Htn state established".
std::map<std::string, int64_t> connsFromSS(std::string_view out);
// The counts from the running host; zeros when ss fails.
std::map<std::string, int64_t> obsConnsSnapshot();

// The mail monitor and the firewall status of subsystems that may not be installed. Until they
// are, the stand-ins report exactly that.
class MailMonitor {
 public:
  virtual ~MailMonitor() = default;
  // The mail monitor record as JSON.
  virtual std::string mailMonData() = 0;
};
class FirewallStatus {
 public:
  virtual ~FirewallStatus() = default;
  // The firewall status record as JSON.
  virtual std::string fwStatusSnapshot() = 0;
};
class MailNotInstalled : public MailMonitor {
 public:
  std::string mailMonData() override;
};
class FirewallNotInstalled : public FirewallStatus {
 public:
  std::string fwStatusSnapshot() override;
};

// The payload builders of the seven topics, each giving one line of JSON.
struct Builders {
  std::function<std::string()> svc;
  std::function<std::string()> vitals;
  std::function<std::string()> top;
  std::function<std::string()> conns;
  std::function<std::string()> mailq;
  std::function<std::string()> dash;
  std::function<std::string()> fw;
};

// The builders that read this host (top, conns) with the given svc, vitals and dash builders
// and the mail and firewall sources. The sources must outlive the builders.
Builders hostBuilders(std::function<std::string()> svc, std::function<std::string()> vitals,
                      std::function<std::string()> dash, MailMonitor& mail, FirewallStatus& fw);

// The periods of the topics, in registration order.
struct Period {
  const char* topic;
  std::chrono::milliseconds every;
};
const std::vector<Period>& producerPeriods();

// Registers the seven producers, in the order of producerPeriods, each behind its own change
// detector. scale shortens every period (tests); 1 in the panel.
void registerEventProducers(events::Bus& bus, const Builders& b, double scale = 1.0);

}  // namespace panel::livefeed
