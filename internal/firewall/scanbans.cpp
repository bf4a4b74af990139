/*
 * Reads the port-scan bans out of nftables, writes them back as commands and lifts single ones.
 * scanBans runs nft for each set and hands the JSON to parseScanSet; its result feeds both
 * scanBanRestore and liftScanBan. Addresses are checked with validIP on the way in and again
 * before they become part of nft command text.
 */
#include "internal/firewall/scanbans.h"

#include <fmt/format.h>

#include "internal/codec/codec.h"
#include "internal/firewall/firewall.h"
#include "internal/system/system.h"

namespace panel::firewall {

namespace {

// A colon occurs in IPv6 text only, so it is enough to pick the set once validIP has accepted the
// address.
std::string_view scanSetOf(std::string_view ip) {
  return ip.find(':') == std::string_view::npos ? "scan4" : "scan6";
}

}  // namespace

std::vector<ScanBan> parseScanSet(std::string_view nftJSON) {
  std::vector<ScanBan> bans;
  auto root = codec::ParseJSON(nftJSON);
  if (!root) return bans;
  const codec::Node* list = root->Find("nftables", codec::Keys::JSON);
  if (!list || list->kind != codec::Node::Kind::Array) return bans;
  for (const codec::Node& entry : list->items) {
    const codec::Node* set = entry.Find("set", codec::Keys::JSON);
    const codec::Node* elems = set ? set->Find("elem", codec::Keys::JSON) : nullptr;
    // The list also holds entries without a set, such as the metainfo object, and a set without
    // bans may have no "elem"; both are passed over.
    if (!elems || elems->kind != codec::Node::Kind::Array) continue;
    for (const codec::Node& e : elems->items) {
      const codec::Node* elem = e.Find("elem", codec::Keys::JSON);
      if (!elem) continue;
      const codec::Node* val = elem->Find("val", codec::Keys::JSON);
      const codec::Node* expires = elem->Find("expires", codec::Keys::JSON);
      if (!val || val->kind != codec::Node::Kind::String || !validIP(val->s)) continue;
      // An element without time left is dropped, as restoring it would need a positive timeout.
      if (!expires || expires->kind != codec::Node::Kind::Int || expires->i <= 0) continue;
      bans.push_back({val->s, expires->i});
    }
  }
  return bans;
}

std::vector<ScanBan> scanBans() {
  std::vector<ScanBan> bans;
  for (const char* set : {"scan4", "scan6"}) {
    auto out = system::RunOutput("nft", {"-j", "list", "set", "inet", "panel_fw", set});
    // A failed call skips just this set, so bans in the other are still returned.
    if (!out) continue;
    for (auto& b : parseScanSet(*out)) bans.push_back(std::move(b));
  }
  return bans;
}

std::string scanBanRestore(const std::vector<ScanBan>& bans) {
  std::string out;
  for (const ScanBan& b : bans)
    if (validIP(b.IP) && b.ExpiresSec > 0)
      out += fmt::format("add element inet panel_fw {} {{ {} timeout {}s }}\n", scanSetOf(b.IP),
                         b.IP, b.ExpiresSec);
  return out;
}

base::Result<void> liftScanBan(std::string_view ip) {
  if (!validIP(ip)) return base::Err("not an address: {}", ip);
  // Looking the address up first makes an absent one a success, since nft reports an error when
  // asked to delete a missing element.
  for (const ScanBan& b : scanBans())
    if (b.IP == ip) {
      std::string elem = fmt::format("{{ {} }}", ip);
      TRY(system::RunOutput("nft", {"delete", "element", "inet", "panel_fw",
                                    std::string(scanSetOf(ip)), elem}));
    }
  return {};
}

}  // namespace panel::firewall
