// Fuzz target of the pull reader, against nlohmann's document parser as the judge. Run it with:
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
//     -DPANEL_FUZZ=ON && ninja -C build-fuzz json_pull_fuzz && \
//     build-fuzz/internal/base/json_pull_fuzz -max_len=4096 -max_total_time=300
//
// A text is read as one value exactly when the document parser takes it (but for nesting past
// the reader's depth), and what it reads is the parser's document: the same strings, numbers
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
      out = json::parse(v);
      return true;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  json doc = json::parse(text, nullptr, false);
  bool parsed = !doc.is_discarded();

  JSONPull reader(text);
  json got;
  bool read = build(reader, got) && reader.atEnd();
  if (reader.error() == "nesting too deep") return 0;
  if (read != parsed || (read && got != doc)) std::abort();

  JSONPull bytes(text, {.checkUTF8 = false});
  bool skipped = bytes.skip() && bytes.atEnd();
  if (parsed && !skipped) std::abort();
  if (skipped && !parsed && panel::base::ValidUTF8(text)) std::abort();
  return 0;
}
