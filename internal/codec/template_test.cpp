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
void expectSame(const Value& got, const Value& want, const std::string& path) {
  SCOPED_TRACE(path);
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
  std::vector<Varying> records = {{0, "a", "b", "c"}, {1, "a", "b", "c"},
                                  {2, "a", "b", "c"}, {0, "a2", "b2", ""}};
  for (int pass = 0; pass < 2; ++pass) {
    for (const Varying& r : records) {
      SCOPED_TRACE("shape " + std::to_string(r.Shape));
      expectSame(TemplateValue(r), FromJSON(TemplateData(r)), "copied");
      Varying copy = r;
      expectSame(TemplateValue(std::move(copy)), FromJSON(TemplateData(r)), "moved");
    }
  }
}

// Rows rendered from record values give the bytes the JSON values give, in every escaping
// context a page puts them in.
TEST(TemplateValue, RendersTheSameBytesAsTheJSONValues) {
  struct Template {
    const char* name;
    const char* text;
  };
  const Template cases[] = {
      {"text and attributes",
       "<h1 title=\"{{.Title}}\">{{.Title}}</h1>{{range .Rows}}<tr data-id={{.ID}}><td>{{.Domain}}"
       "</td><td>{{.Visits}} {{.Port}} {{.Share}}</td><td>{{.Enabled}}</td></tr>{{end}}"},
      {"URLs", "{{range .Rows}}<a href=\"/app/sites/{{.Domain}}?n={{.Note}}\">{{.Note}}</a>"
               "<a href=\"{{.Note}}\">x</a>{{end}}"},
      {"script values",
       "<script>var rows = {{.Rows}}; var t = \"{{.Title}}\"; var a = '{{(index .Rows 0).alias}}';"
       "</script>"},
      {"nested, optional and missing",
       "{{range .Rows}}{{with .Owner}}{{.Name}}:{{.Quota}}{{else}}none{{end}} {{.Note}} "
       "{{.Missing}}|{{end}}{{.Admin.Name}}"},
      {"lists and maps",
       "{{range .Rows}}{{range $i, $a := .Aliases}}{{$i}}={{$a}} {{end}}{{range $k, $v := .Counts}}"
       "{{$k}}:{{$v}} {{end}}{{range $k, $v := .ByCode}}{{$k}}:{{$v}} {{end}}{{len .Aliases}}"
       "{{end}}"},
      {"times and comparisons",
       "{{range .Rows}}<time>{{.Created}}</time>{{if gt .Visits 1000}}big{{end}}"
       "{{if eq .Domain \"example.org\"}}first{{end}}{{end}}"},
  };
  View view = sampleView();
  Value viaJSON = FromJSON(TemplateData(view));
  Value direct = TemplateValue(view);
  for (const Template& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want = tmpl::testing::Render(Mode::kHTML, "t.html", c.text, viaJSON);
    ASSERT_FALSE(want.starts_with("error: ")) << want;
    EXPECT_EQ(tmpl::testing::Render(Mode::kHTML, "t.html", c.text, direct), want);
  }
}

}  // namespace
}  // namespace panel::codec
