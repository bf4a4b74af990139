#include "internal/codec/template.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/codec/json.h"
#include "internal/tmpl/json.h"
#include "internal/tmpl/tmpl_testing.h"

namespace panel::codec {
namespace {

using tmpl::FromJSON;
using tmpl::Mode;
using tmpl::Value;

struct Owner {
  std::string Name;
  int Quota = 0;
  template <class V>
  void fields(V& v) {
    v("Name", Name, "name");
    v("Quota", Quota, "quota", Opt{.json = "quota_mb"});
  }
};

// Field names out of byte order, with a lower-case one and every member kind a view uses.
struct Row {
  std::string Domain;
  std::string ID;
  bool Enabled = false;
  int64_t Visits = 0;
  uint32_t Port = 0;
  double Share = 0;
  std::optional<Owner> Owner_;
  std::optional<std::string> Note;
  std::vector<std::string> Aliases;
  std::map<std::string, int64_t> Counts;
  std::map<int, std::string> ByCode;
  base::Time Created;
  std::string alias;
  template <class V>
  void fields(V& v) {
    v("Domain", Domain);
    v("ID", ID, "-");
    v("Enabled", Enabled, "enabled", Opt{.omitEmpty = true});
    v("Visits", Visits);
    v("Port", Port);
    v("Share", Share);
    v("Owner", Owner_);
    v("Note", Note);
    v("Aliases", Aliases);
    v("Counts", Counts);
    v("ByCode", ByCode);
    v("Created", Created);
    v("alias", alias);
  }
};

struct View {
  std::vector<Row> Rows;
  std::string Title;
  Owner Admin;
  template <class V>
  void fields(V& v) {
    v("Title", Title);
    v("Rows", Rows);
    v("Admin", Admin);
  }
};

// A record whose field list depends on its contents: records of one type that name different
// fields, or fewer, must still give their own fields.
struct Varying {
  int Shape = 0;
  std::string A, B, C;
  template <class V>
  void fields(V& v) {
    v("Shape", Shape);
    if (Shape != 1) v("A", A);
    if (Shape == 2) v("Z", C);
    v("B", B);
  }
};

View sampleView() {
  View view;
  view.Title = "Sites <&> \"all\"";
  view.Admin = {"root", 0};
  Row full;
  full.Domain = "example.org";
  full.ID = "site-1";
  full.Enabled = true;
  full.Visits = 1234567;
  full.Port = 8443;
  full.Share = 0.25;
  full.Owner_ = Owner{"alice", 512};
  full.Note = "javascript:alert(1)";
  full.Aliases = {"www.example.org", "a long alias name that does not fit inline.example.org"};
  full.Counts = {{"zeta", 1}, {"alpha", 2}};
  full.ByCode = {{10, "ten"}, {9, "nine"}, {100, "hundred"}};
  full.Created = base::Time::FromUnix(1'700'000'000, 500'000'000);
  full.alias = "</script><b>x</b>";
  view.Rows.push_back(full);
  view.Rows.push_back(Row{});  // every field at its zero value, optionals empty
  Row other = full;
  other.Domain = "b.example.net";
  other.Owner_.reset();
  other.Enabled = false;
  view.Rows.push_back(other);
  return view;
}

// The same value as through the record's JSON form, kind for kind.
void expectSame(const Value& gotValue, const Value& want, const std::string& path) {
  SCOPED_TRACE(path);
  // A record read in place is, to templates, the map of its fields.
  const Value got = gotValue.kind() == Value::Kind::kRecord ? Value(gotValue.Fields()) : gotValue;
  ASSERT_EQ(got.kind(), want.kind());
  switch (want.kind()) {
    case Value::Kind::kBool:
      EXPECT_EQ(got.AsBool(), want.AsBool());
      break;
    case Value::Kind::kInt:
      EXPECT_EQ(got.AsInt(), want.AsInt());
      break;
    case Value::Kind::kFloat:
      EXPECT_EQ(got.AsFloat(), want.AsFloat());
      break;
    case Value::Kind::kString:
      EXPECT_EQ(got.AsString(), want.AsString());
      break;
    case Value::Kind::kList:
      ASSERT_EQ(got.AsList().size(), want.AsList().size());
      for (size_t i = 0; i < want.AsList().size(); ++i)
        expectSame(got.AsList()[i], want.AsList()[i], path + "[" + std::to_string(i) + "]");
      break;
    case Value::Kind::kMap: {
      ASSERT_EQ(got.AsMap().size(), want.AsMap().size());
      auto g = got.AsMap().begin();
      for (const auto& [k, v] : want.AsMap()) {
        EXPECT_EQ(g->first, k);
        expectSame(g->second, v, path + "." + k);
        ++g;
      }
      break;
    }
    default:
      break;
  }
}

TEST(TemplateValue, GivesTheValuesOfTheRecordsJSONForm) {
  View view = sampleView();
  Value want = FromJSON(TemplateData(view));
  // Twice: the first record of a type lays its fields out, the next ones use that layout.
  expectSame(TemplateValue(view), want, "view");
  expectSame(TemplateValue(view), want, "view again");
  View moved = sampleView();
  expectSame(TemplateValue(std::move(moved)), want, "moved view");
}

TEST(TemplateValue, FieldListsThatDependOnTheRecord) {
  std::vector<Varying> records = {
      {0, "a", "b", "c"}, {1, "a", "b", "c"}, {2, "a", "b", "c"}, {0, "a2", "b2", ""}};
  for (int pass = 0; pass < 2; ++pass) {
    for (const Varying& r : records) {
      SCOPED_TRACE("shape " + std::to_string(r.Shape));
      expectSame(TemplateValue(r), FromJSON(TemplateData(r)), "copied");
      Varying copy = r;
      expectSame(TemplateValue(std::move(copy)), FromJSON(TemplateData(r)), "moved");
    }
  }
}

// Records read in place render the bytes their JSON values give, in every escaping context a
// page puts them in and in text mode, through every way a template reaches a field; a template
// that fails fails alike.
TEST(TemplateValue, RendersTheSameBytesAsTheJSONValues) {
  struct Template {
    const char* name;
    const char* text;
    bool fails = false;
  };
  const Template cases[] = {
      {"text and attributes",
       "<h1 title=\"{{.Title}}\">{{.Title}}</h1>{{range .Rows}}<tr data-id={{.ID}}><td>{{.Domain}}"
       "</td><td>{{.Visits}} {{.Port}} {{.Share}}</td><td>{{.Enabled}}</td></tr>{{end}}"},
      {"URLs",
       "{{range .Rows}}<a href=\"/app/sites/{{.Domain}}?n={{.Note}}\">{{.Note}}</a>"
       "<a href=\"{{.Note}}\">x</a><a href=\"?q={{.alias}}&amp;o={{.Owner}}\">y</a>{{end}}"},
      {"script values",
       "<script>var rows = {{.Rows}}; var t = \"{{.Title}}\"; var a = '{{(index .Rows 0).alias}}';"
       " var o = {{.Admin}}; var c = {{(index .Rows 0).Counts}};</script>"},
      {"style", "{{range .Rows}}<p style=\"color: {{.Domain}}\">{{.Note}}</p>{{end}}"},
      {"nested, optional and missing",
       "{{range .Rows}}{{with .Owner}}{{.Name}}:{{.Quota}}{{else}}none{{end}} {{.Note}} "
       "{{.Missing}}|{{with "
       ".Owner}}{{.Missing}}{{end}}|{{end}}{{.Admin.Name}}{{.Admin.Nothing.Deeper}}"},
      {"nested ranges and variables",
       "{{range $r := .Rows}}{{range $.Rows}}{{if eq .Domain $r.Domain}}={{else}}{{.Domain}}"
       "{{end}};{{end}}{{$d := .Domain}}{{$r.Admin}}{{$d}}{{$.Admin.Name}}{{break}}{{end}}"},
      {"lists and maps",
       "{{range .Rows}}{{range $i, $a := .Aliases}}{{$i}}={{$a}} {{end}}{{range $k, $v := .Counts}}"
       "{{$k}}:{{$v}} {{end}}{{range $k, $v := .ByCode}}{{$k}}:{{$v}} {{end}}{{len .Aliases}}"
       "{{.Counts.alpha}}{{index .ByCode \"9\"}}{{end}}"},
      {"a record ranged over and printed",
       "{{range $k, $v := .Admin}}{{$k}}={{$v}} {{end}}{{.Admin}} {{printf \"%v|%s\" .Admin "
       ".Admin.Name}} {{len .Admin}} {{index .Admin \"Name\"}} {{index .Admin \"None\"}}"
       "{{with index .Rows 1}}{{.}}{{end}}"},
      {"times, comparisons and pipelines",
       "{{range .Rows}}<time>{{.Created}}</time>{{if gt .Visits 1000}}big{{end}}"
       "{{if eq .Domain \"example.org\"}}first{{else if not .Enabled}}off{{end}}"
       "{{.Domain | printf \"%q\" | html}} {{and .Enabled .Owner | print}} {{or .Note \"-\"}} "
       "{{if .Domain}}{{slice .Domain 1 3}}{{end}} {{len $.Rows}}{{(index $.Rows "
       "0).Owner.Name}}{{end}}"},
      {"a row out of the list",
       "{{$first := index .Rows 0}}{{$first.Domain}} {{$first.Owner.Name}}"},
      {"a field of a string", "{{range .Rows}}{{.Domain.Length}}{{end}}", true},
      {"a field of an empty optional", "{{range .Rows}}{{.Note.X}}{{end}}", true},
      {"arguments to a field", "{{.Admin.Name 1}}", true},
  };
  View view = sampleView();
  Value viaJSON = FromJSON(TemplateData(view));
  Value direct = TemplateValue(view);
  for (Mode mode : {Mode::kHTML, Mode::kText}) {
    for (const Template& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (mode == Mode::kHTML ? " (HTML)" : " (text)"));
      std::string want = tmpl::testing::Render(mode, "t.html", c.text, viaJSON);
      ASSERT_EQ(want.starts_with("error: "), c.fails) << want;
      EXPECT_EQ(tmpl::testing::Render(mode, "t.html", c.text, direct), want);
    }
  }
}

// A record's fields with more entries beside them: the map of both, which keeps the record it
// reads, moved in or copied.
TEST(TemplateValueWith, GivesTheRecordsFieldsAndTheEntriesBeside) {
  Value json = FromJSON(TemplateData(sampleView()));
  tmpl::Map fields = json.AsMap();
  fields["Step"] = "restore";
  fields["Count"] = 3;
  Value want{std::move(fields)};
  auto more = [] { return std::vector<tmpl::Map::value_type>{{"Step", "restore"}, {"Count", 3}}; };
  View copied = sampleView();
  Value fromCopy = TemplateValueWith(copied, more());
  Value fromMoved;
  {
    View gone = sampleView();
    fromMoved = TemplateValueWith(std::move(gone), more());
  }
  copied.Rows.clear();
  expectSame(fromCopy, want, "copied");
  expectSame(fromMoved, want, "moved");
  const char* text = "{{.Step}} {{.Count}} {{.Title}} {{range .Rows}}{{.Domain}},{{end}}";
  EXPECT_EQ(tmpl::testing::Render(Mode::kHTML, "t.html", text, fromMoved),
            tmpl::testing::Render(Mode::kHTML, "t.html", text, want));
  // Entries whose names sort before, among and after the fields, and one named as a field,
  // which it stands for.
  struct Case {
    const char* name;
    std::vector<tmpl::Map::value_type> more;
    const char* text;
    const char* want;
  } cases[] = {
      {"before and after the fields",
       {{"zz", "last"}, {"AA", "first"}},
       "{{.AA}} {{.zz}}",
       "first last"},
      {"named as a field", {{"Title", "other"}}, "{{.Title}}", "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value with = TemplateValueWith(sampleView(), c.more);
    tmpl::Map fieldsAnd = json.AsMap();
    for (const auto& [k, v] : c.more) fieldsAnd.insert_or_assign(k, v);
    expectSame(with, Value(std::move(fieldsAnd)), c.name);
    EXPECT_EQ(tmpl::testing::Render(Mode::kHTML, "t.html", c.text, with), c.want);
  }
}

// A list of records keeps its rows: the value outlives the list it was made from, moved or
// copied, and the rows' texts are read from what it keeps.
TEST(TemplateValue, KeepsTheRecordsItReads) {
  const char* text = "{{range .}}{{.Domain}},{{.Owner.Name}};{{end}}";
  std::vector<Row> rows = sampleView().Rows;
  std::string want =
      tmpl::testing::Render(Mode::kHTML, "t.html", text, FromJSON(TemplateData(rows)));
  Value copied = TemplateValue(rows);
  Value moved;
  {
    std::vector<Row> gone = rows;
    moved = TemplateValue(std::move(gone));
  }
  rows.clear();
  EXPECT_EQ(tmpl::testing::Render(Mode::kHTML, "t.html", text, copied), want);
  EXPECT_EQ(tmpl::testing::Render(Mode::kHTML, "t.html", text, moved), want);
}

}  // namespace
}  // namespace panel::codec
