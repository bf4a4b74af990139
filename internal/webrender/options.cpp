/*
 * Turns addresses and ports into the text that nginx and Apache configurations expect, and offers
 * these conversions to the templates as named functions. Each function checks the number of its
 * arguments and returns an error for a wrong one; the address functions then read their arguments
 * through argText and addressList and bracket IPv6 addresses through listenHost. SharedIPs gathers
 * the addresses that blocks listening everywhere have to name as well.
 */
#include "internal/webrender/options.h"

#include <set>
#include <span>
#include <string>
#include <vector>

namespace panel::webrender {
namespace {

using tmpl::Value;

// A template argument as text: strings as they are, numbers in decimal.
std::string argText(const Value& v) {
  if (v.IsText()) return v.AsString();
  if (v.kind() == Value::Kind::kInt) return std::to_string(v.AsInt());
  if (v.IsNull() || v.IsMissing()) return "";
  return v.Text();
}

// A template argument that is a list of addresses; anything else is none.
std::vector<std::string> addressList(const Value& v) {
  std::vector<std::string> out;
  if (v.kind() != Value::Kind::kList) return out;
  for (const Value& item : v.AsList()) out.push_back(argText(item));
  return out;
}

}  // namespace

std::string listenHost(std::string_view addr) {
  // The colon is the whole test: "::1" becomes "[::1]", but an address that already carries a port
  // would be bracketed too, so callers add the port afterwards.
  if (addr.find(':') != std::string_view::npos) return "[" + std::string(addr) + "]";
  return std::string(addr);
}

std::vector<std::string> SharedIPs(const Options& o) {
  std::set<std::string> all(o.BoundIPs.begin(), o.BoundIPs.end());
  if (o.DefaultIP) all.insert(o.ServerIPs.begin(), o.ServerIPs.end());
  // An empty entry would come out of nlisten as "listen :80;".
  all.erase("");
  return {all.begin(), all.end()};
}

tmpl::FuncMap TemplateFuncs() {
  tmpl::FuncMap f;
  f["mul"] = [](std::span<const Value> a) -> base::Result<Value> {
    if (a.size() != 1 || a[0].kind() != Value::Kind::kInt) {
      return base::Err("mul: want one integer");
    }
    // For example 64 becomes 67108864.
    return Value(a[0].AsInt() * 1048576);
  };
  f["nlisten"] = [](std::span<const Value> a) -> base::Result<Value> {
    if (a.size() != 2 && a.size() != 3) {
      return base::Err("nlisten: want an address, a port and the shared addresses");
    }
    std::string addr = argText(a[0]);
    std::string port = argText(a[1]);
    // A bound address ends here, and the list, if given, is not read.
    if (!addr.empty()) return Value("    listen " + listenHost(addr) + ":" + port + ";");
    // With an empty address, port "80" and the list {"::1"}, the lines are for 80, [::]:80 and
    // [::1]:80.
    std::string out = "    listen " + port + ";\n    listen [::]:" + port + ";";
    if (a.size() == 3) {
      for (const std::string& ip : addressList(a[2])) {
        out += "\n    listen " + listenHost(ip) + ":" + port + ";";
      }
    }
    return Value(out);
  };
  f["vhostIP"] = [](std::span<const Value> a) -> base::Result<Value> {
    if (a.size() != 1) return base::Err("vhostIP: want an address");
    std::string addr = argText(a[0]);
    return Value(addr.empty() ? std::string("*") : listenHost(addr));
  };
  f["vhostAddrs"] = [](std::span<const Value> a) -> base::Result<Value> {
    if (a.size() != 3)
      return base::Err("vhostAddrs: want an address, a port and the shared addresses");
    std::string addr = argText(a[0]);
    std::string port = argText(a[1]);
    if (!addr.empty()) return Value(listenHost(addr) + ":" + port);
    std::string out = "*:" + port;
    for (const std::string& ip : addressList(a[2])) out += " " + listenHost(ip) + ":" + port;
    return Value(out);
  };
  return f;
}

}  // namespace panel::webrender
