#pragma once
// A pull reader of JSON text: the caller walks the text in the order it expects (an object
// whose members it reads as they come, a list, a string, a number), straight into its own
// records, without a document of the whole text in between. Large replies and files read this
// way hold no more than the records they fill. Every read returns false at the first fault;
// the reader keeps the first fault's reason and where it stood, and a caller's own refusal
// (a member of the wrong kind) goes through fail so that it is reported the same way.
//
//   base::JSONPull in(text);
//   bool ok = in.object([&](std::string_view key) {
//     if (key == "name") return in.string(name);
//     return in.skip();
//   }) && in.atEnd();
//   if (!ok) return base::Err("json: {} at offset {}", in.error(), in.offset());

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace panel::base {

struct JSONPullOptions {
  // Whether the bytes of strings must be well-formed UTF-8, as a document parser demands;
  // without it they are kept as they are sent (file names need not be text).
  bool checkUTF8 = true;
  // How many objects and lists may be open at once; the reader descends by recursion, on the
  // caller's stack.
  int maxDepth = 512;
};

class JSONPull {
 public:
  explicit JSONPull(std::string_view text, JSONPullOptions opts = {});

  // The first byte of the next value, white space passed over; 0 at the end of the text.
  char peek() {
    space();
    return at < s.size() ? s[at] : '\0';
  }
  // Whether the next value is null, which is then passed over.
  bool null();

  // An object; member reads the value of each member and gets its name, which stays valid
  // until the next member name is read.
  template <class Member>
  bool object(Member&& member) {
    if (!open('{', "expected an object")) return false;
    if (eat('}')) return close();
    for (;;) {
      std::string_view key;
      if (peek() != '"') return fail("expected a member name");
      if (!quoted(key, keyBuf)) return false;
      if (!eat(':')) return fail("expected ':'");
      if (!member(key)) return false;
      if (eat('}')) return close();
      if (!eat(',')) return fail("expected ',' or '}'");
    }
  }

  // A list; item reads each element.
  template <class Item>
  bool array(Item&& item) {
    if (!open('[', "expected a list")) return false;
    if (eat(']')) return close();
    for (;;) {
      if (!item()) return false;
      if (eat(']')) return close();
      if (!eat(',')) return fail("expected ',' or ']'");
    }
  }

  // A string, escapes decoded: out views the text itself where it has no escapes, else a
  // buffer of the reader's; either stays valid until the next string value is read.
  bool string(std::string_view& out);

  // A number of the JSON grammar: out views its text, and integral tells whether it has
  // neither fraction nor exponent.
  bool number(std::string_view& out, bool& integral);

  // Passes over one value of any kind.
  bool skip();

  // Whether nothing but white space is left.
  bool atEnd() {
    space();
    return at == s.size();
  }

  // Records why (unless a fault came first) and returns false.
  bool fail(const char* why) {
    if (!reason) reason = why;
    return false;
  }
  // The first fault's reason (empty when none) and where the reader stood.
  std::string_view error() const { return reason ? reason : ""; }
  size_t offset() const { return at; }

 private:
  void space() {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\n' || s[at] == '\r' || s[at] == '\t'))
      at++;
  }
  bool eat(char c) {
    space();
    if (at >= s.size() || s[at] != c) return false;
    at++;
    return true;
  }
  bool open(char c, const char* what) {
    if (!eat(c)) return fail(what);
    if (++depth > maxDepth) return fail("nesting too deep");
    return true;
  }
  bool close() {
    depth--;
    return true;
  }
  bool quoted(std::string_view& out, std::string& buf);
  bool escape(std::string& buf);
  bool hex4(uint32_t& v);
  bool literal(std::string_view word);

  std::string_view s;
  size_t at = 0;
  const bool* stops;  // the bytes that end a string's plain run
  int depth = 0, maxDepth;
  const char* reason = nullptr;
  std::string keyBuf, valueBuf;  // the decoded texts of escaped names and strings
};

}  // namespace panel::base
