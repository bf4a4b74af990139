// Fuzz target over the parser, the escape pass and execution. Run it with:
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
//     -DPANEL_FUZZ=ON && ninja -C build-fuzz tmpl_fuzz && \
//     build-fuzz/internal/tmpl/tmpl_fuzz -max_len=2048 -max_total_time=300
//
// The first byte picks the mode and the rest is one template file, executed against data whose
// strings carry a marker byte (\x01) before each character that could end a context. The marker
// never occurs in the template itself, so an HTML output holding the marker followed by that
// character raw means an inserted value broke out of its place. Inputs whose execution could
// run unboundedly (many template calls, deep loops, huge counts) are skipped: templates are
// trusted code and such blow-ups are theirs to avoid, not the engine's.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "internal/tmpl/tmpl.h"

namespace {

using panel::tmpl::List;
using panel::tmpl::Map;
using panel::tmpl::Mode;
using panel::tmpl::RecordType;
using panel::tmpl::Set;
using panel::tmpl::Value;

constexpr std::string_view kAttack = "\x01<\x01\"\x01'\x01>\x01<\x01/script>\x01javascript:x";

size_t count(std::string_view s, std::string_view word) {
  size_t n = 0;
  for (size_t p = s.find(word); p != std::string_view::npos; p = s.find(word, p + 1)) n++;
  return n;
}

// Whether the template could run for long: repeated or recursive calls, nested loops, or loops
// over large literal counts.
bool mayRunLong(std::string_view s) {
  size_t calls = count(s, "template") + count(s, "block");
  size_t loops = count(s, "range");
  if (calls > 1 || (calls == 1 && loops > 0) || loops > 2) return true;
  size_t digits = 0;
  for (char c : s) {
    digits = (c >= '0' && c <= '9') || c == 'x' || c == 'e' ? digits + 1 : 0;
    if (digits > 3) return true;
  }
  return false;
}

// Records read in place, as pages give their rows: texts pointing into them, a nested record.
struct Inner {
  std::string A{kAttack};
  int64_t N = 7;
};
struct Row {
  std::string A{kAttack};
  int64_t N = -3;
  std::string empty;
  Inner in;
};

Value text(const void* m) { return Value::View(*static_cast<const std::string*>(m)); }
Value number(const void* m) { return Value(*static_cast<const int64_t*>(m)); }

const RecordType kInnerType{{{"A", offsetof(Inner, A), text}, {"N", offsetof(Inner, N), number}}};

Value innerRecord(const void* m) {
  return Value::Record(kInnerType, std::shared_ptr<const void>(std::shared_ptr<const void>(), m));
}

const RecordType kRowType{{{"A", offsetof(Row, A), text},
                           {"E", offsetof(Row, empty), text},
                           {"In", offsetof(Row, in), innerRecord},
                           {"N", offsetof(Row, N), number}}};

const Value& data() {
  static const Value v = [] {
    Value attack{std::string(kAttack)};
    Map inner = {{"A", attack}, {"N", Value(7)}};
    Value row = Value::Record(kRowType, std::make_shared<const Row>());
    return Value(Map{{"A", attack},
                     {"B", attack},
                     {"N", Value(-3)},
                     {"F", Value(2.5)},
                     {"T", Value(true)},
                     {"Nil", Value()},
                     {"L", Value(List{attack, Value(1), Value(inner), row})},
                     {"R", row},
                     {"M", Value(inner)},
                     {"H", Value::HTML("\x02<b>")},
                     {"J", Value::JS("\x02x")},
                     {"U", Value::URL("\x02javascript:x")}});
  }();
  return v;
}

class LimitedWriter : public panel::base::Writer {
 public:
  panel::base::Result<void> Write(std::string_view d) override {
    if (text.size() > (1 << 20)) return panel::base::Err("output limit");
    text.append(d);
    return {};
  }
  std::string text;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 1) return 0;
  Mode mode = bytes[0] & 1 ? Mode::kHTML : Mode::kText;
  std::string text(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  if (text.find('\x01') != std::string::npos || mayRunLong(text)) return 0;

  Set set(mode);
  if (!set.Parse("f.html", text)) return 0;
  LimitedWriter out;
  (void)set.Execute(out, "f.html", data());
  if (mode == Mode::kHTML) {
    for (std::string_view bad : {"\x01<", "\x01\"", "\x01'", "\x01>"}) {
      if (out.text.find(bad) != std::string::npos) {
        fprintf(stderr, "value broke out of its context:\n%s\n---\n%s\n", text.c_str(),
                out.text.c_str());
        abort();
      }
    }
  }
  return 0;
}
