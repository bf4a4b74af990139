#pragma once
// Implementation detail of the engine: the HTML escaping. The context machine follows a page's
// text the way a browser parses it (tags, attribute values, URLs, scripts, styles, comments) so
// that the escape pass knows, for every action, where its value lands; the escaping functions
// then make a value safe for that place. The rules are those of Go's html/template.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/tmpl/tree.h"

namespace panel::tmpl::detail {

// fmt.Sprint: the values' text, with a space between two operands when neither is a string.
void AppendSprint(std::string& out, std::span<const Value> args);

// The builtins html, js and urlquery.
void AppendHTMLEscapeString(std::string& out, std::string_view s);
void AppendJSEscapeString(std::string& out, std::string_view s);
void AppendQueryEscape(std::string& out, std::string_view s);

// Whether a URL's scheme is one a page may link to (none, http, https or mailto).
bool IsSafeURL(std::string_view url);

// Applies one escaping step. text is the value's text and kind the value's kind: a trusted
// kind matching the step passes unchanged; kString is plain text. kJSVal needs the value itself
// and is applied with EscapeJSValue.
void ApplyEscaper(Escaper e, std::string_view text, Value::Kind kind, std::string& out);
void EscapeJSValue(const Value& v, std::string& out);

// Runs the escape pass over the parsed templates of a set: every template becomes an entry
// point started in HTML text, templates called from other contexts get copies escaped for
// those contexts. escaped receives the trees to execute (entry points under their own names);
// errors the reason an entry point cannot be executed.
void EscapeSet(const std::map<std::string, std::unique_ptr<Tree>, std::less<>>& parsed,
               std::map<std::string, std::unique_ptr<Tree>, std::less<>>& escaped,
               std::map<std::string, std::string, std::less<>>& errors);

}  // namespace panel::tmpl::detail
