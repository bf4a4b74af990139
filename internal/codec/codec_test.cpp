/*
 * Exercises the record codec end to end: a record is written as TOML or JSON, read back, turned
 * into template data, or copied field by field. Each record type lists its members once in
 * `fields`, and the codec walks that list for both writing and reading. `Rec` covers the member
 * kinds and key options, and `sample()` fills it with values that show ordering, quoting and
 * omission. Records have no equality operator, so round trips are judged by comparing their
 * encoded TOML.
 */
#include "internal/codec/codec.h"

#include <gtest/gtest.h>

#include "internal/codec/json.h"

namespace panel::codec {
namespace {

// Each visitor call passes the field name, the member by reference so a decoder can assign it,
// then the TOML key. Memory is thus `memory_mb` in TOML but `Memory` in JSON and template data.
struct Caps {
  int64_t CPU = 0;
  int64_t Memory = 0;
  template <class V>
  void fields(V& v) {
    v("CPU", CPU, "cpu");
    v("Memory", Memory, "memory_mb");
  }
};

struct MX {
  std::string Host;
  int64_t Pref = 0;
  template <class V>
  void fields(V& v) {
    v("Host", Host, "host");
    v("Pref", Pref, "pref");
  }
};

struct Rec {
  std::string Name;
  bool Enabled = false;
  double Ratio = 0;
  std::vector<std::string> Tags;
  Caps Limits;
  std::optional<Caps> Extra;
  std::vector<MX> Exchangers;
  std::map<std::string, std::string> Labels;
  std::map<int64_t, std::string> Ports;
  base::Time Created;
  std::string Note;
  bool Scratch = false;
  std::string Untagged;
  template <class V>
  void fields(V& v) {
    // Without `.json`, the JSON key would be the field name, as `Enabled` shows below.
    v("Name", Name, "name", {.json = "name"});
    v("Enabled", Enabled, "enabled");
    v("Ratio", Ratio, "ratio");
    v("Tags", Tags, "tags");
    v("Limits", Limits, "limits");
    v("Extra", Extra, "extra", {.omitEmpty = true});
    v("Exchangers", Exchangers, "mx");
    v("Labels", Labels, "labels");
    v("Ports", Ports, "ports");
    v("Created", Created, "created");
    // The two formats omit empty values by separate options, so both are set here.
    v("Note", Note, "note", {.omitEmpty = true, .jsonOmitEmpty = true});
    v("Scratch", Scratch, "-");
    // With no key given, TOML falls back to the field name, `Untagged`.
    v("Untagged", Untagged);
  }
};

Rec sample() {
  Rec r;
  r.Name = "alice \"a\"";
  r.Enabled = true;
  r.Ratio = 1.5;
  r.Tags = {"a", "b"};
  r.Limits = {100, 512};
  // The zero inside a present optional must still be written; only an empty optional drops the
  // table.
  r.Extra = Caps{200, 0};
  r.Exchangers = {{"mx1.example.com", 10}, {"mx2.example.com", 20}};
  r.Labels = {{"tier", "gold"}, {"odd key", "x"}};
  r.Ports = {{443, "https"}, {80, "http"}};
  r.Created = *base::Time::ParseRFC3339("2026-12-15T06:01:02.5+01:00");
  r.Scratch = true;
  r.Untagged = "u";
  return r;
}

// Plain values come before every table, whatever the field order: `created` and `Untagged` precede
// `[limits]`, or they would be read as part of the last table. Integer map keys are ordered as
// text, so 443 comes before 80.
TEST(Codec, WritesTOMLInFieldOrderWithIndentedTables) {
  EXPECT_EQ(EncodeTOML(sample()),
            "name = \"alice \\\"a\\\"\"\n"
            "enabled = true\n"
            "ratio = 1.5\n"
            "tags = [\"a\", \"b\"]\n"
            "created = 2026-12-15T06:01:02.5+01:00\n"
            "Untagged = \"u\"\n"
            "\n"
            "[limits]\n"
            "  cpu = 100\n"
            "  memory_mb = 512\n"
            "\n"
            "[extra]\n"
            "  cpu = 200\n"
            "  memory_mb = 0\n"
            "\n"
            "[[mx]]\n"
            "  host = \"mx1.example.com\"\n"
            "  pref = 10\n"
            "\n"
            "[[mx]]\n"
            "  host = \"mx2.example.com\"\n"
            "  pref = 20\n"
            "\n"
            "[labels]\n"
            "  \"odd key\" = \"x\"\n"
            "  tier = \"gold\"\n"
            "\n"
            "[ports]\n"
            "  443 = \"https\"\n"
            "  80 = \"http\"\n");
}

TEST(Codec, TOMLRoundTripsAndOmitsEmptyValues) {
  Rec in = sample();
  Rec out;
  ASSERT_TRUE(DecodeTOML(EncodeTOML(in), out));
  EXPECT_EQ(EncodeTOML(out), EncodeTOML(in));
  EXPECT_FALSE(out.Scratch);  // never stored
  EXPECT_EQ(out.Created, in.Created);
  // An offset of +01:00 is 3600 seconds; the local offset survives instead of being turned into
  // UTC.
  EXPECT_EQ(out.Created.Offset(), 3600);
  EXPECT_EQ(out.Ports.at(80), "http");

  Rec empty;
  std::string text = EncodeTOML(empty);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("note"), std::string::npos);
  // Without `omitEmpty`, zero values are written too: a zero time as year 1, an empty list as
  // `[]`.
  EXPECT_NE(text.find("created = 0001-01-01T00:00:00Z\n"), std::string::npos);
  EXPECT_NE(text.find("tags = []\n"), std::string::npos);
  Rec back;
  ASSERT_TRUE(DecodeTOML(text, back));
  EXPECT_FALSE(back.Extra.has_value());
  EXPECT_TRUE(back.Created.IsZero());
}

// A record holding bytes that are not UTF-8 (in a value, a list, a map key) is still written as a
// file the reader accepts; the bad bytes read back as U+FFFD and nothing else changes.
TEST(Codec, TOMLWriterNeverProducesAFileItsReaderRefuses) {
  Rec in = sample();
  in.Name = "caf\xE9 \xC3";
  // A run of adjacent bad bytes becomes a single U+FFFD: FF FE before `x` yields one mark, not
  // two.
  in.Tags = {"ok", "\xFF\xFEx"};
  in.Labels = {{"k\x80", "v\xE2\x82"}};
  Rec out;
  auto decoded = DecodeTOML(EncodeTOML(in), out);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(out.Name, "caf\uFFFD \uFFFD");
  EXPECT_EQ(out.Tags, (std::vector<std::string>{"ok", "\uFFFDx"}));
  EXPECT_EQ(out.Labels.at("k\uFFFD"), "v\uFFFD");
  EXPECT_EQ(out.Limits.Memory, 512);
}

TEST(Codec, DecodeIgnoresUnknownKeysAndLeavesAbsentOnesUntouched) {
  Rec r;
  r.Note = "kept";
  // `[limits]` in the input sets only `cpu`, so this 64 shows that a nested record is merged into,
  // not replaced.
  r.Limits.Memory = 64;
  ASSERT_TRUE(DecodeTOML("name = \"bob\"\nfuture = 1\n[limits]\ncpu = 5\n[other]\nx = 1\n", r));
  EXPECT_EQ(r.Name, "bob");
  EXPECT_EQ(r.Note, "kept");
  EXPECT_EQ(r.Limits.CPU, 5);
  EXPECT_EQ(r.Limits.Memory, 64);
}

// Paths use TOML keys joined by dots, with list items counted from 0. A bad map key is reported
// against the map itself.
TEST(Codec, DecodeErrorsNameTheKey) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;
  } cases[] = {
      {"scalar", "enabled = \"yes\"", "toml: key \"enabled\": cannot decode string into boolean"},
      {"nested", "[limits]\ncpu = \"x\"",
       "toml: key \"limits.cpu\": cannot decode string into integer"},
      {"array item", "[[mx]]\npref = 1.5",
       "toml: key \"mx[0].pref\": cannot decode float into integer"},
      {"map key", "[ports]\nhttp = \"x\"",
       "toml: key \"ports\": map key \"http\" is not an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rec r;
    auto res = DecodeTOML(c.text, r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.message);
  }
  Rec r;
  auto syntax = DecodeTOML("name = ", r);
  ASSERT_FALSE(syntax);
  // Only the prefix with the line number is pinned; the rest of the message is left open.
  EXPECT_EQ(syntax.error().message().rfind("toml: line 1: ", 0), 0u) << syntax.error().message();
}

TEST(Codec, JSONUsesJSONKeysAndGoEscaping) {
  Rec r;
  r.Name = "<b>&";
  r.Tags = {"x"};
  std::string json = EncodeJSON(r);
  EXPECT_EQ(json.rfind(R"({"name":"\u003cb\u003e\u0026","Enabled":false,"Ratio":0,)", 0), 0u)
      << json;
  EXPECT_EQ(json.find("Note"), std::string::npos);
  EXPECT_NE(json.find(R"("Scratch":false)"), std::string::npos);  // only TOML leaves it out

  Rec back;
  ASSERT_TRUE(DecodeJSON(EncodeJSON(sample()), back));
  // `Scratch` is absent from both TOML texts, so this comparison doesn't cover it.
  EXPECT_EQ(EncodeTOML(back), EncodeTOML(sample()));
  auto bad = DecodeJSON(R"({"Limits":{"CPU":"many"}})", back);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "json: key \"Limits.CPU\": cannot decode string into integer");
}

// Keys are field names even where a JSON key is set: `Name`, not `name`.
TEST(Codec, TemplateDataUsesFieldNames) {
  auto data = TemplateData(sample());
  EXPECT_EQ(data["Name"], "alice \"a\"");
  EXPECT_EQ(data["Limits"]["Memory"], 512);
  EXPECT_EQ(data["Exchangers"][1]["Host"], "mx2.example.com");
  EXPECT_EQ(data["Created"], "2026-12-15T06:01:02.5+01:00");
  EXPECT_TRUE(data["Scratch"].get<bool>());
}

TEST(Codec, CopiesFieldsByTOMLKey) {
  EXPECT_EQ(TOMLKeys<Caps>(), (std::vector<std::string>{"cpu", "memory_mb"}));
  Rec dst = sample();
  Rec src;
  src.Name = "other";
  src.Tags = {"z"};
  src.Limits = {1, 2};
  // A listed record is copied whole, so Memory goes from 512 to 2. Unlisted fields keep their
  // values, and the unknown key `nope` is ignored.
  CopyFieldsByKey(dst, src, {"tags", "limits", "nope"});
  EXPECT_EQ(dst.Name, "alice \"a\"");
  EXPECT_EQ(dst.Tags, std::vector<std::string>{"z"});
  EXPECT_EQ(dst.Limits.Memory, 2);
}

}  // namespace
}  // namespace panel::codec
