#pragma once
// A command-line parser with the semantics of Go's flag package, so that the panel's command
// line reads and fails the way its operators know: "-name" or "--name", "-name=value" or
// "-name value" (booleans only take "-name" or "-name=false"), "--" or the first non-flag ends
// the flags, and -h/-help shows the usage text.
//
//   base::FlagSet flags(argv[0], base::ErrorHandling::kExit);
//   flags.StringVar(&root, "root", "/opt/panel", "panel root directory");
//   base::Ignore(flags.Parse(std::vector<std::string>(argv + 1, argv + argc)));

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace panel::base {

enum class ErrorHandling {
  kContinue,  // Parse reports the problem and returns it
  kExit,      // Parse reports the problem and exits: 2, or 0 after a request for help
};

class FlagSet {
 public:
  // name is shown in "Usage of <name>:"; Go's programs use their argv[0].
  FlagSet(std::string name, ErrorHandling handling);

  // Declares a flag stored in *target, which is set to the default at once. A usage text may
  // name the flag's value in back quotes ("load `file`") for the usage listing.
  void StringVar(std::string* target, std::string name, std::string value, std::string usage);
  void BoolVar(bool* target, std::string name, bool value, std::string usage);

  // Parses the arguments that follow the program name. A problem ("flag provided but not
  // defined: -x") is written with the usage text to the output; -h or -help, unless declared,
  // writes the usage text and fails with an error for which IsHelp holds.
  Result<void> Parse(const std::vector<std::string>& args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest; }

  // "Usage of <name>:\n" followed by Defaults().
  std::string Usage() const;
  // One entry per flag in name order, as Go's PrintDefaults:
  //   "  -root string\n    \tpanel root directory (default \"/opt/panel\")\n"
  std::string Defaults() const;

  // Where problems and usage go; standard error when not set. The writer must outlive the set.
  void SetOutput(Writer* writer) { output = writer; }

 private:
  struct Flag {
    std::string usage;
    std::string defaultValue;
    std::variant<std::string*, bool*> target;
  };

  Flag& declare(std::string name, Flag flag);
  // Parses the flag at the front of pending; false when the flags have ended.
  Result<bool> parseOne(std::vector<std::string>& pending);
  tl::unexpected<Error> fail(std::string message);
  void print(std::string_view text);

  std::string name;
  ErrorHandling handling;
  std::map<std::string, Flag, std::less<>> flags;
  std::vector<std::string> rest;
  Writer* output = nullptr;
};

// Whether Parse failed because help was asked for.
bool IsHelp(const Error& e);

}  // namespace panel::base
