#pragma once
// Test helpers of the web package: a way to execute a small template beside the shipped frame
// and component templates.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "embedded/web_templates.h"
#include "internal/i18n/i18n.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/render.h"

namespace panel::web::webtest {

using tmpl::Value;

// Executes text as a template of its own beside the shipped frame and component templates and
// the page files given, in English.
inline std::string render(std::string_view text, const Value& data = tmpl::Map{},
                          std::initializer_list<const char*> pages = {}) {
  tmpl::Set set(tmpl::Mode::kHTML, FuncsFor(i18n::For("en"), "cafe0123"));
  const embed::FS& fs = embed::trees::web_templates();
  std::vector<const char*> files = {"partials.html", "ui.html"};
  files.insert(files.end(), pages);
  for (const char* file : files) {
    auto parsed = set.Parse(file, *fs.ReadFile(file));
    EXPECT_TRUE(parsed) << parsed.error().message();
  }
  auto parsed = set.Parse("test.html", text);
  if (!parsed) return "parse error: " + parsed.error().message();
  std::string out;
  auto done = set.Execute(out, "test.html", data);
  if (!done) return "error: " + done.error().message();
  return out;
}

inline Value dataOf(tmpl::Map m) { return m; }

inline bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace panel::web::webtest
