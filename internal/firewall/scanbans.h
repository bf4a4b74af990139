#pragma once
// The addresses the port-scan rule has banned: the elements of the panel table's dynamic sets
// scan4 and scan6, each with the seconds it has left. A ruleset load replaces the table and with
// it the sets, so the load carries the bans over (scanBanRestore); the Blocked tab lists them
// and an administrator may lift one.
//
//   script += scanBanRestore(scanBans());

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace panel::firewall {

struct ScanBan {
  std::string IP;
  int64_t ExpiresSec = 0;  // seconds left
};

// The elements of the sets in an answer of "nft -j list set inet panel_fw scanN"; elements that
// are not a plain address with a timeout are left out.
std::vector<ScanBan> parseScanSet(std::string_view nftJSON);
// The bans in the kernel now, IPv4 first; none when the table or its sets are not loaded.
std::vector<ScanBan> scanBans();
// The nft commands that put the bans back into a freshly loaded table, each with what it had
// left.
std::string scanBanRestore(const std::vector<ScanBan>& bans);
// Takes one address out of its set; an address that is not banned is no error.
base::Result<void> liftScanBan(std::string_view ip);

}  // namespace panel::firewall
