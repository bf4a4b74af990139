// The panel service: parses its command line and runs the hosting control panel.

#include <cstdio>
#include <string>
#include <vector>

#include "build_version.h"
#include "internal/base/flag.h"
#include "internal/base/log.h"

namespace {

// The command line of panel.
struct Flags {
  std::string root;
  bool version = false;
  bool uninstall = false;
  bool purge = false;
};

// Declares the panel's flags on set, to be stored in flags.
void declareFlags(panel::base::FlagSet& set, Flags& flags) {
  set.StringVar(&flags.root, "root", "/opt/panel", "panel root directory");
  set.BoolVar(&flags.version, "version", false, "print version and exit");
  set.BoolVar(&flags.uninstall, "uninstall", false,
              "reverse panel-installed subsystems (via the install ledger) and exit");
  set.BoolVar(&flags.purge, "purge", false,
              "with --uninstall: also remove user data (databases, signatures)");
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  panel::base::FlagSet set(argv[0], panel::base::ErrorHandling::kExit);
  declareFlags(set, flags);
  // A command line that does not parse has already ended the process.
  panel::base::Ignore(set.Parse(std::vector<std::string>(argv + 1, argv + argc)));

  if (flags.version) {
    std::printf("%s\n", PANEL_BUILD_VERSION);
    return 0;
  }
  panel::base::Fatalf("panel {}: serving is not built yet", PANEL_BUILD_VERSION);
}
