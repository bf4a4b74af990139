// The databases page's rows drawn on their own (the markup the page keeps of them) and then
// inserted give the page that drawing them in place gives, byte for byte.

#include <gtest/gtest.h>

#include <string>

#include "internal/web/templates_testing.h"

namespace panel::web {
namespace {

using tmpl::List;
using tmpl::Map;
using tmpl::Value;
using webtest::render;

// Size and table count are fixed, so the rows of the cases differ only in name, owner and the
// system mark.
Map database(const char* name, const char* owner, bool system = false) {
  return Map{
      {"Name", name}, {"Owner", owner}, {"Size", "32.0 KiB"}, {"Tables", 2}, {"System", system}};
}

// Who is built from the name, so the characters to escape in the third case reach the page through
// that field as well. The host and the owner bob are fixed, and more stays 0 unless a case sets
// it, as the first one does with 3.
Map user(const char* name, const char* databases, int64_t more = 0) {
  std::string who = std::string(name) + "@localhost";
  return Map{{"Name", name}, {"Host", "localhost"},    {"Owner", "bob"},
             {"Who", who},   {"Databases", databases}, {"MoreDatabases", more}};
}

TEST(DatabasesRows, KeptMarkupGivesThePageDrawnInPlace) {
  const Map onePage = {{"Total", 3}, {"Page", 1}, {"Pages", 1}};
  struct Case {
    const char* name;
    bool admin;
    List databases, users;
  } cases[] = {
      {"an administrator's rows, a system database among them",
       true,
       {database("unowned", "admin", true), database("bob_shop", "bob")},
       {user("bob_web", "bob_shop, bob_wiki", 3), user("bob_ro", "")}},
      {"an account's rows, which show no owner",
       false,
       {database("bob_shop", "bob")},
       {user("bob_web", "bob_shop")}},
      // Markup and quotes in names are escaped for the text, the attributes and the link.
      {"names to escape", true, {database("a<b>&\"c'd e", "o<w>")}, {user("u\"<x>'&", "d<b>&")}},
  };
  // Both tabs are drawn one after the other, so a single comparison covers the database rows and
  // the user rows.
  const char* page =
      R"({{template "databases/tab_databases" .}}{{template "databases/tab_users" .}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Map body{{"IsAdmin", c.admin},       {"Installed", true},
             {"ActiveTab", "databases"}, {"Form", Map{}},
             {"DBPage", onePage},        {"UserPage", onePage},
             {"Databases", c.databases}, {"Users", c.users}};
    std::string inPlace = render(page, Map{{"Body", body}, {"CSRF", "token"}}, {"databases.html"});
    // Two pages that both lack user rows would be equal and prove nothing, so the markup of at
    // least one is required first.
    ASSERT_NE(inPlace.find("data-db-user="), std::string::npos) << inPlace;

    // The row template gets only the administrator flag and the list. If it came to read another
    // field of the body, the kept rows could differ from those drawn in place.
    std::string dbRows =
        render(R"({{template "databases/db_rows" .}})",
               Map{{"IsAdmin", c.admin}, {"Databases", c.databases}}, {"databases.html"});
    // User rows are drawn without the administrator flag, so their markup must not depend on it.
    std::string userRows = render(R"({{template "databases/user_rows" .}})",
                                  Map{{"Users", c.users}}, {"databases.html"});
    // The lists stay in the copy; the two added keys are all that separates it from body.
    Map kept = body;
    // Value::HTML hands the rows over as finished markup. A plain string would be escaped a second
    // time, and the third case would no longer match.
    kept.insert_or_assign("DatabaseRowsHTML", Value::HTML(dbRows));
    kept.insert_or_assign("UserRowsHTML", Value::HTML(userRows));
    EXPECT_EQ(render(page, Map{{"Body", kept}, {"CSRF", "token"}}, {"databases.html"}), inPlace);
  }
}

}  // namespace
}  // namespace panel::web
