#pragma once
// Refusals in people's words: a message that carries a tool's own output (an OpenSSL error
// code, a psql result table) is split into what the page says and the tool's lines, which the
// page keeps behind "Show details". Messages without tool output pass through unchanged.
//
//   auto r = web::SplitRefusal("certificate and key do not match: no certificate: "
//                              "error:0680009B:asn1 encoding routines::too long");
//   // r.text == "certificate and key do not match: no certificate",
//   // r.kind == ToolKind::kOpenSSL, r.detail == the whole message.

#include <string>
#include <string_view>

namespace panel::web {

// Which tool's output a refusal carried.
enum class ToolKind { kNone, kOpenSSL, kPsql };

struct Refusal {
  std::string text;    // the refusal without the tool's lines ("" when nothing else is said)
  std::string detail;  // the message as the tool gave it; "" when it carried no tool output
  ToolKind kind = ToolKind::kNone;
};

// Splits msg as described above.
Refusal SplitRefusal(std::string_view msg);

}  // namespace panel::web
