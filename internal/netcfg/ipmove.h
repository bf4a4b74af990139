#pragma once
// Keeping what depends on an address pointed at a live one. An IP move takes the sites off an
// address (each owner's sites to the destination chosen for the owner), re-renders the web
// configuration, re-points their DNS records, and retires the address from every allowance and
// the shared pool. An interface edit that drops used IPv4 addresses may queue their remap to the
// interface's new primary address (the cascade stash); the remaps run when the change is
// confirmed and vanish with its revert. A Main IP change re-points the records of the sites that
// follow the Main IP and re-applies the services bound to it.
//
// Sites, accounts, plans, zones, the web apply and the services come in as hooks, so nothing
// here knows their stores.
//
//   netcfg::IPMoves moves(store, hooks, [] { return system::ServerIPs(); }, slot.cascadePath());
//   TRY(moves.runIPChange("203.0.113.5", netcfg::constTarget("198.51.100.7"), log));

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/dns/provider.h"
#include "internal/ipplan/ipplan.h"
#include "internal/model/account.h"
#include "internal/model/site.h"
#include "internal/netcfg/iface.h"
#include "internal/netcfg/ipuse.h"

namespace panel::netcfg {

// The IPv4 addresses of current that the edit drops (all of them unless it stays manual).
std::vector<std::string> removedIPv4s(const std::vector<std::string>& current, const IfaceEdit& e);
// The first IPv4 address of a manual edit; "" otherwise.
std::string newPrimaryIP(const IfaceEdit& e);

// Old address to new.
using RemapPairs = std::map<std::string, std::string>;
// Each dropped address that something uses, paired with the edit's new primary address; none
// without a new primary address.
RemapPairs cascadePairs(const std::vector<std::string>& current, const IfaceEdit& e,
                        const std::function<IPBind(const std::string&)>& uses);

// The cascade stash: one "old new" line per pair. Writing creates the directory and replaces
// the file; failures are not reported. Reading keeps the lines of exactly two words; nullopt
// when the file cannot be read.
void writeCascadeStash(const std::string& path, const RemapPairs& pairs);
std::optional<RemapPairs> readCascadeStash(const std::string& path);

// The chooser that moves every site to ip.
ipplan::TargetChooser constTarget(std::string ip);

// A change to a zone's user records (its locked ones are not among them).
using RecordsChange = std::function<base::Result<void>(std::vector<dns::RR>&)>;

// What the moves read and change outside networking. Every hook is set.
struct IPMoveHooks {
  std::function<base::Result<std::vector<model::Site>>()> listSites;
  // Loads the site, runs change on it and saves it; change's error is returned unsaved.
  std::function<base::Result<void>(const std::string& id,
                                   const std::function<base::Result<void>(model::Site&)>& change)>
      updateSite;
  // Each account to the allowed addresses of its effective plan, as listed.
  std::function<std::map<std::string, std::vector<std::string>>()> accountAllowedIPs;
  std::function<base::Result<std::vector<model::Plan>>()> listPlans;
  // The names of the managed master zones.
  std::function<std::vector<std::string>()> masterZones;
  // Every record of a zone, locked ones included.
  std::function<base::Result<std::vector<dns::RR>>(const std::string& zone)> zoneRecords;
  // Reads the zone's user records, applies change and writes them back, under the zone's lock.
  std::function<base::Result<void>(const std::string& zone, const RecordsChange& change)>
      modifyRecords;
  std::function<base::Result<void>(base::Writer& log)> applyWeb;
  std::function<base::Result<void>(const std::string& owner, const std::string& ip)> grantIP;
  std::function<base::Result<void>(const std::string& ip)> revokeIPEverywhere;
  // Rewrites /etc/hosts for the Main IP and host name.
  std::function<base::Result<void>(const std::string& mainIP, const std::string& hostname)>
      setHostIdentity;
  // The services that follow the Main IP, each when the panel runs it (the installed flags of
  // its configuration section); each writes its own lines.
  std::function<base::Result<void>(base::Writer& log)> applyMail;
  std::function<void(base::Writer& log)> publishMailDNS;
  std::function<base::Result<void>(base::Writer& log)> applyFTP;
  std::function<void(base::Writer& log)> rebindSSH;
  std::function<void(base::Writer& log)> applyFirewall;
};

class IPMoves {
 public:
  // serverIPv4s lists the server's IPv4 addresses; stashPath is the cascade stash.
  IPMoves(config::Store& cfg, IPMoveHooks hooks,
          std::function<std::vector<std::string>()> serverIPv4s, std::string stashPath);

  const IPMoveHooks& hooks() const { return h; }

  // The planner's input for the present records (a listing error gives an empty part).
  ipplan::Input ipPlanInput();
  // Address to the number of sites answering on it.
  std::map<std::string, int64_t> ipSiteCounts();
  IPBind bindingsFor(const std::string& ip);
  // A and AAAA records of every master zone whose content is ip, locked ones too.
  int64_t countZoneA(const std::string& ip);
  // The pool, every plan's allowed addresses, and all server addresses for a plan open to all.
  std::vector<std::string> sharedIPSet();
  // Stores the pool sorted in text order.
  base::Result<void> setSharedPool(std::vector<std::string> ips);

  // Queues the remaps of an edit that asks for them, logging each with what uses the address.
  void stashCascade(const std::vector<std::string>& previous, base::Writer& log,
                    const IfaceEdit& e);
  bool cascadePending();
  // Runs the queued remaps and deletes the stash. Fails when a site could not be moved.
  base::Result<void> runIfaceCascade(base::Writer& log);
  // The remap of a queued pair whose old address is the Main IP.
  base::Result<void> retargetMainIP(const std::string& oldIP, const std::string& newIP,
                                    base::Writer& log);
  // Makes newIP the Main IP: records of the sites following it, configuration, hosts file, web
  // and services. Nothing when newIP is empty or already oldIP.
  void changeMainIP(const std::string& oldIP, const std::string& newIP, base::Writer& log);
  // Re-points the records of the sites that follow the Main IP; returns how many sites.
  int64_t remapMainFollowingRecords(const std::string& oldIP, const std::string& newIP,
                                    base::Writer& log);
  void reapplyServicesForMainChange(base::Writer& log);
  // Every unlocked A and AAAA record of zone holding oldIP gets newIP.
  void remapZoneAll(const std::string& zone, const std::string& oldIP, const std::string& newIP,
                    base::Writer& log);

  // Moves the sites off oldIP as target chooses, re-renders the web configuration, re-points
  // the moved sites' records and retires oldIP everywhere. A site that cannot be saved fails
  // the move, and oldIP then stays allowed and in the pool.
  base::Result<void> runIPChange(const std::string& oldIP, const ipplan::TargetChooser& target,
                                 base::Writer& log);
  // One label's A and AAAA records of zone from oldIP to newIP.
  void remapZoneA(const std::string& zone, const std::string& label, const std::string& oldIP,
                  const std::string& newIP, base::Writer& log);

 private:
  struct PlanState {
    ipplan::Input in;
    // Accounts whose plan names addresses of their own; the others' sites follow the Main IP.
    std::set<std::string> ownIPs;
  };
  PlanState planState();
  // The remaps of one zone in one write; unchanged zones are not written.
  void remapZone(const std::string& zone, const std::vector<ipplan::RecordRemap>& remaps,
                 base::Writer& log);
  // Rebinds the moved sites; returns those saved and counts the refused ones.
  std::set<std::string> rebindMovedSites(const std::string& oldIP, base::Writer& log,
                                         const ipplan::ChangePlan& plan, int64_t& refused);
  void storeMainIP(const std::string& ip, base::Writer& log);

  config::Store& cfg;
  IPMoveHooks h;
  std::function<std::vector<std::string>()> serverIPv4s;
  std::string stashPath;
};

}  // namespace panel::netcfg
