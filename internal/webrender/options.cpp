#include "internal/webrender/options.h"

#include <span>
#include <string>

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

}  // namespace

std::string listenHost(std::string_view addr) {
  if (addr.find(':') != std::string_view::npos) return "[" + std::string(addr) + "]";
  return std::string(addr);
}

tmpl::FuncMap TemplateFuncs() {
  tmpl::FuncMap f;
  f["mul"] = [](std::span<const Value> a) -> base::Result<Value> {
    if (a.size() != 1 || a[0].kind() != Value::Kind::kInt) {
      return base::Err("mul: want one integer");
    }
    return Value(a[0].AsInt() * 1048576);
  };
  f["nlisten"] = [](std::span<const Value> a) -> base::Result<Value> {
    if (a.size() != 2) return base::Err("nlisten: want an address and a port");
    std::string addr = argText(a[0]);
    std::string port = argText(a[1]);
    if (!addr.empty()) return Value("    listen " + listenHost(addr) + ":" + port + ";");
    return Value("    listen " + port + ";\n    listen [::]:" + port + ";");
  };
  f["vhostIP"] = [](std::span<const Value> a) -> base::Result<Value> {
    if (a.size() != 1) return base::Err("vhostIP: want an address");
    std::string addr = argText(a[0]);
    return Value(addr.empty() ? std::string("*") : listenHost(addr));
  };
  return f;
}

}  // namespace panel::webrender
