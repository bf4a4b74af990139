#pragma once
// DNSSEC keys in engine-neutral form and the functions that translate between the engines'
// forms: BIND key file names, key tags (RFC 4034 appendix B), DNSKEY data from key files and
// exports, and the comparison of DS lists.

#include <string>
#include <string_view>
#include <vector>

namespace panel::dns {

// "K<zone>.+<alg:3>+<tag:5>" for the DNSKEY data; empty on bad data.
std::string bindKeyName(std::string_view zone, std::string_view dnskey);
// The key tag of DNSKEY data ("flags protocol algorithm base64..."); -1 on bad data.
int dnskeyTag(std::string_view dnskey);
// The DNSKEY data of a BIND ".key" file; empty when nothing is found.
std::string dnskeyRDATA(const std::string& path);
// The DNSKEY data of an exported key line, or of bare data; empty when unusable.
std::string dnskeyRDATAFromExport(std::string_view text);
// Whether two DS lists hold the same records (compared by key tag, algorithm, digest type and
// digest, case-insensitively, as multisets).
bool dsEqual(const std::vector<std::string>& a, const std::vector<std::string>& b);
// The key files "K<zone>.+*.key" of the BIND key directory, sorted.
std::vector<std::string> bindKeyFiles(std::string_view zone);

}  // namespace panel::dns
