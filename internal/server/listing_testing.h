#pragma once
// Test support of the paged lists: the cases every list of names answers the same way over
// HTTP (the pages, the bad page numbers, the search in any case, a search that finds nothing),
// run against a list whose rows are named prefix + i + suffix for i from 1 to kListedRows.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/server/listing.h"
#include "internal/server/server_test_fixture.h"

namespace panel::server::listtest {

// Rows enough for three pages, the last one short.
inline constexpr int kListedRows = 120;

// Where the row's name stands in the page: the text of an element of its own.
inline std::string RowMark(const std::string& name) { return ">" + name + "<"; }

// get(query) answers the list with query ("page=2", "q=x") added to its address.
inline void ExpectPagedSearchedInNaturalOrder(
    const std::function<servertest::Reply(const std::string& query)>& get,
    const std::string& prefix, const std::string& suffix) {
  auto row = [&](int i) { return RowMark(prefix + std::to_string(i) + suffix); };
  auto upper = [](std::string s) {
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
  };
  struct Case {
    std::string name, query;
    std::vector<int> shown, hidden;
    std::string label;  // the pager's label; "" when the list is one page
  } cases[] = {
      {"first page", "", {1, 2, 9, 10, 50}, {51, 100, 120}, "Page 1 of 3"},
      {"second page", "page=2", {51, 99, 100}, {1, 50, 101}, "Page 2 of 3"},
      {"page 0 is the first", "page=0", {1, 50}, {51}, "Page 1 of 3"},
      {"a negative page is the first", "page=-3", {1, 50}, {51}, "Page 1 of 3"},
      {"a page that is no number is the first", "page=abc", {1, 50}, {51}, "Page 1 of 3"},
      {"a page past the end is the last", "page=99", {101, 120}, {1, 100}, "Page 3 of 3"},
      {"the search finds the name in any case",
       "q=" + httpd::QueryEscape(upper(prefix) + "11"),
       {11, 110, 119},
       {1, 12, 21},
       ""},
      {"the search keeps its page numbers",
       "q=" + httpd::QueryEscape(prefix) + "&page=3",
       {101, 120},
       {1, 100},
       "Page 3 of 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    servertest::Reply rep = get(c.query);
    ASSERT_EQ(rep.status, 200) << rep.body;
    for (int i : c.shown) EXPECT_NE(rep.body.find(row(i)), std::string::npos) << row(i);
    for (int i : c.hidden) EXPECT_EQ(rep.body.find(row(i)), std::string::npos) << row(i);
    if (c.label.empty()) {
      EXPECT_EQ(rep.body.find("class=\"pager\""), std::string::npos);
    } else {
      EXPECT_NE(rep.body.find(c.label), std::string::npos);
    }
    // Digit runs compare by their value (as text, 10 would come before 2 and 110 before 11).
    for (auto [a, b] : {std::pair{2, 10}, std::pair{9, 10}, std::pair{11, 110}, std::pair{51, 100},
                        std::pair{101, 120}}) {
      size_t at = rep.body.find(row(a)), bt = rep.body.find(row(b));
      if (at != std::string::npos && bt != std::string::npos) {
        EXPECT_LT(at, bt) << a << " " << b;
      }
    }
  }
  servertest::Reply none = get("q=no-such-row");
  ASSERT_EQ(none.status, 200);
  EXPECT_NE(none.body.find("Nothing in the list matches."), std::string::npos);
  EXPECT_NE(none.body.find("value=\"no-such-row\""), std::string::npos);  // the search kept
  EXPECT_EQ(none.body.find(row(1)), std::string::npos);
}

// Who sees which row: each case's answer holds the row named mine, and the one named theirs,
// as the case says.
struct SeenCase {
  std::string name;
  std::function<servertest::Reply()> get;
  bool mine, theirs;
};
inline void ExpectRowsSeen(const std::vector<SeenCase>& cases, const std::string& mine,
                           const std::string& theirs) {
  for (const SeenCase& c : cases) {
    SCOPED_TRACE(c.name);
    servertest::Reply rep = c.get();
    ASSERT_EQ(rep.status, 200);
    EXPECT_EQ(rep.body.find(RowMark(mine)) != std::string::npos, c.mine);
    EXPECT_EQ(rep.body.find(RowMark(theirs)) != std::string::npos, c.theirs);
  }
}

}  // namespace panel::server::listtest
