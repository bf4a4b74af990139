// Fuzz target of the pull reader, against nlohmann's document parser as the judge. Run it with:
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
//     -DPANEL_FUZZ=ON && ninja -C build-fuzz json_pull_fuzz && \
//     build-fuzz/internal/base/json_pull_fuzz -max_len=4096 -max_total_time=300
//
// A text is read as one value exactly when the document parser takes it (but for nesting past
// the reader's depth, numbers past a double's range, and a NUL byte, where the parser stops
// reading), and what it reads is the parser's document: the same strings, numbers
// and members (the last of equal names, as the document keeps it). Read with the bytes of
// strings kept, every text the parser takes is still read, and nothing it refuses but strings
// that are no UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/base/json_pull.h"
#include "internal/base/utf8.h"

namespace {

using nlohmann::json;
using panel::base::JSONPull;

// Whether a number read was past the range of a double, which the parser refuses and the
// grammar (and so the reader) does not.
bool beyondDouble = false;

// The value at the reader as a document.
bool build(JSONPull& in, json& out) {
  switch (in.peek()) {
    case '{':
      out = json::object();
      return in.object([&](std::string_view key) { return build(in, out[std::string(key)]); });
    case '[':
      out = json::array();
      return in.array([&] {
        out.push_back(nullptr);
        return build(in, out.back());
      });
    case '"': {
      std::string_view v;
      if (!in.string(v)) return false;
      out = std::string(v);
      return true;
    }
    case 't':
      out = true;
      return in.skip();
    case 'f':
      out = false;
      return in.skip();
    case 'n':
      out = nullptr;
      return in.skip();
    default: {
      std::string_view v;
      bool integral = false;
      if (!in.number(v, integral)) return false;
      out = json::parse(v, nullptr, false);
      if (out.is_discarded()) beyondDouble = true;
      return true;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // No JSON text holds a NUL byte, but the parser takes one for the end of its input: such a
  // text is judged here, refused in either mode.
  if (text.find('\0') != std::string_view::npos) {
    JSONPull in(text), bytes(text, {.checkUTF8 = false});
    if ((in.skip() && in.atEnd()) || (bytes.skip() && bytes.atEnd())) std::abort();
    return 0;
  }
  json doc = json::parse(text, nullptr, false);
  bool parsed = !doc.is_discarded();

  JSONPull reader(text);
  json got;
  beyondDouble = false;
  bool read = build(reader, got) && reader.atEnd();
  if (reader.error() == "nesting too deep" || beyondDouble) return 0;
  if (read != parsed || (read && got != doc)) std::abort();

  JSONPull bytes(text, {.checkUTF8 = false});
  bool skipped = bytes.skip() && bytes.atEnd();
  if (parsed && !skipped) std::abort();
  if (skipped && !parsed && panel::base::ValidUTF8(text)) std::abort();
  return 0;
}
