#include "internal/server/apps/applications.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace panel::server {
namespace {

TEST(ApplicationsPage, MergeCatalogRows) {
  using appruntime::Series;
  std::vector<Series> node = {
      {.Series = "23", .LatestPatch = "23.1.0", .URL = "u23", .LTS = "", .SumsURL = "s"},
      {.Series = "22", .LatestPatch = "22.11.0", .URL = "u22", .LTS = "Jod", .SumsURL = "s"},
      {.Series = "20", .LatestPatch = "20.18.0", .URL = "u20", .LTS = "Iron", .SumsURL = "s"},
  };
  struct Case {
    const char* name;
    const char* key;
    std::vector<Series> catalog;
    std::vector<config::InstalledSeries> recorded;
    std::vector<std::string> want;  // "label|latest|installed|update"
  };
  auto row = [](const CatalogSeries& c) {
    return c.Label + "|" + c.LatestPatch + "|" + c.InstalledPatch + "|" +
           (c.UpdateAvail ? "update" : "");
  };
  const Case cases[] = {
      {"nothing installed",
       "node",
       node,
       {},
       {"23|23.1.0||", "22 · LTS Jod|22.11.0||", "20 · LTS Iron|20.18.0||"}},
      {"installed, older patch and current",
       "node",
       node,
       {{"22", "22.9.0"}, {"20", "20.18.0"}},
       {"23|23.1.0||", "22 · LTS Jod|22.11.0|22.9.0|update", "20 · LTS Iron|20.18.0|20.18.0|"}},
      {"recorded series the catalogue lacks stays visible, in recorded order",
       "node",
       node,
       {{"16", "16.20.2"}, {"18", "18.0.0"}},
       {"23|23.1.0||", "22 · LTS Jod|22.11.0||", "20 · LTS Iron|20.18.0||", "16|16.20.2|16.20.2|",
        "18|18.0.0|18.0.0|"}},
      {"empty catalogue", "node", {}, {{"22", "22.1.0"}}, {"22|22.1.0|22.1.0|"}},
      {"python has no codename labels",
       "python",
       {{.Series = "3.12", .LatestPatch = "3.12.7", .URL = "", .LTS = "x", .SumsURL = ""}},
       {{"3.12", ""}},
       {"3.12|3.12.7||"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& r : mergeCatalog(c.key, c.catalog, c.recorded)) got.push_back(row(r));
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace panel::server
