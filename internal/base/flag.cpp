/*
 * Turns a list of arguments into values stored through the pointers callers register, and builds
 * the usage text from the same table of flags. Parse works on a copy of the arguments and calls
 * parseOne until the flags end or one fails; on success the leftovers become what Args() returns.
 * An error is printed before it travels back to Parse, where the handling mode decides between
 * returning it and exiting. Flags have to be declared before Parse, and their targets must still
 * exist when it runs.
 */
#include "internal/base/flag.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "internal/base/go_format.h"
#include "internal/base/log.h"

namespace panel::base {
namespace {

constexpr std::string_view kHelpRequested = "flag: help requested";

// Go's strconv.ParseBool.
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// write may take only part of the text, so the loop goes on from what is left. A result of zero or
// less ends it and drops the remainder.
void writeStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

FlagSet::FlagSet(std::string name, ErrorHandling handling)
    : name(std::move(name)), handling(handling) {}

FlagSet::Flag& FlagSet::declare(std::string flagName, Flag flag) {
  auto [it, added] = flags.emplace(std::move(flagName), std::move(flag));
  // emplace may already have moved from flagName, so the message takes the name from the map's own
  // key.
  if (!added) Fatalf("{} flag redefined: {}", name, it->first);
  return it->second;
}

void FlagSet::StringVar(std::string* target, std::string flagName, std::string value,
                        std::string usage) {
  *target = value;
  declare(std::move(flagName), Flag{std::move(usage), std::move(value), target});
}

void FlagSet::BoolVar(bool* target, std::string flagName, bool value, std::string usage) {
  *target = value;
  declare(std::move(flagName), Flag{std::move(usage), value ? "true" : "false", target});
}

void FlagSet::print(std::string_view text) {
  if (output) {
    Ignore(output->Write(text));  // nowhere better to report a failing error channel
  } else {
    writeStderr(text);
  }
}

tl::unexpected<Error> FlagSet::fail(std::string message) {
  print(message + "\n");
  print(Usage());
  return Err(Error(std::move(message)));
}

Result<bool> FlagSet::parseOne(std::vector<std::string>& pending) {
  if (pending.empty()) return false;
  // A copy, because erasing the front of pending would pull the text away from under a reference.
  const std::string arg = pending.front();
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t dashes = arg[1] == '-' ? 2 : 1;
  // The "--" itself is dropped, while a non-flag such as "serve" or "-" stays in pending for
  // Args().
  if (arg == "--") {
    pending.erase(pending.begin());
    return false;
  }
  std::string flagName = arg.substr(dashes);
  if (flagName.empty() || flagName[0] == '-' || flagName[0] == '=') {
    return fail("bad flag syntax: " + arg);
  }
  pending.erase(pending.begin());
  std::optional<std::string> value;
  // The first '=' splits, so "-root=a=b" stores "a=b". "-root=" yields an empty value, not a
  // missing one, and so does not consume the next argument.
  if (size_t eq = flagName.find('='); eq != std::string::npos) {
    value = flagName.substr(eq + 1);
    flagName.resize(eq);
  }
  auto it = flags.find(flagName);
  if (it == flags.end()) {
    if (flagName == "help" || flagName == "h") {
      print(Usage());
      return Err(Error(std::string(kHelpRequested)));
    }
    return fail("flag provided but not defined: -" + flagName);
  }
  if (bool** target = std::get_if<bool*>(&it->second.target)) {
    // A boolean does not look at the next argument: "-version false" sets true and leaves "false",
    // which then ends the flags.
    std::optional<bool> parsed = value ? parseBool(*value) : true;
    if (!parsed) {
      return fail("invalid boolean value " + Quote(*value) + " for -" + flagName + ": parse error");
    }
    **target = *parsed;
    return true;
  }
  if (!value) {
    if (pending.empty()) return fail("flag needs an argument: -" + flagName);
    // Taken whatever it looks like: "-root -version" stores "-version".
    value = pending.front();
    pending.erase(pending.begin());
  }
  *std::get<std::string*>(it->second.target) = *value;
  return true;
}

Result<void> FlagSet::Parse(const std::vector<std::string>& args) {
  std::vector<std::string> pending = args;
  for (;;) {
    Result<bool> more = parseOne(pending);
    if (!more) {
      if (handling == ErrorHandling::kExit) std::exit(IsHelp(more.error()) ? 0 : 2);
      return tl::unexpected(more.error());
    }
    if (!*more) break;
  }
  // Reached only on success. After an error Args() keeps its earlier content, though flags parsed
  // before the bad one have already been stored.
  rest = std::move(pending);
  return {};
}

std::string FlagSet::Usage() const {
  std::string head = name.empty() ? "Usage:\n" : "Usage of " + name + ":\n";
  return head + Defaults();
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [flagName, flag] : flags) {
    bool isBool = std::holds_alternative<bool*>(flag.target);
    // A back-quoted word in the usage names the value; else the type does.
    std::string usage = flag.usage;
    std::string valueName = isBool ? "" : "string";
    if (size_t open = usage.find('`'); open != std::string::npos) {
      if (size_t close = usage.find('`', open + 1); close != std::string::npos) {
        valueName = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + valueName + usage.substr(close + 1);
      }
    }
    std::string line = "  -" + flagName;
    if (!valueName.empty()) line += " " + valueName;
    // One-letter booleans keep their usage on the same line, as Go prints them.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    // Defaults of false and "" are left out of the listing.
    if (isBool && flag.defaultValue == "true") line += " (default true)";
    if (!isBool && !flag.defaultValue.empty())
      line += " (default " + Quote(flag.defaultValue) + ")";
    out += line + "\n";
  }
  return out;
}

bool IsHelp(const Error& e) { return e.message() == kHelpRequested; }

}  // namespace panel::base
