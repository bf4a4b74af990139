#pragma once
// Test support for the template engine: running one template text and checking tables of texts
// against the output each must give.

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/tmpl/tmpl.h"

namespace panel::tmpl::testing {

// Parses text as the template name of a fresh set in mode and executes it with data; returns the
// output, or the error message prefixed by "error: ".
inline std::string Render(Mode mode, std::string_view name, std::string_view text,
                          const Value& data, FuncMap funcs = {}) {
  Set set(mode, std::move(funcs));
  auto parsed = set.Parse(name, text);
  if (!parsed) return "error: " + parsed.error().message();
  std::string out;
  auto r = set.Execute(out, name, data);
  if (!r) return "error: " + r.error().message();
  return out;
}

// One row of a table: a template text and the output it must give.
struct Case {
  const char* name;
  const char* text;
  const char* want;
};

// Checks that render gives each case's output, naming the case on failure.
inline void RunCases(std::span<const Case> cases,
                     const std::function<std::string(std::string_view)>& render) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.text), c.want) << c.text;
  }
}

// As RunCases, but a want of "error: <part>" holds for any failure whose message contains part.
inline void RunCasesNamingErrors(std::span<const Case> cases,
                                 const std::function<std::string(std::string_view)>& render) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = render(c.text);
    if (std::string_view want = c.want; want.starts_with("error: "))
      EXPECT_TRUE(got.starts_with("error: ") && got.find(want.substr(7)) != std::string::npos)
          << got;
    else
      EXPECT_EQ(got, c.want) << c.text;
  }
}

}  // namespace panel::tmpl::testing
