// The panel service: parses its command line and runs the hosting control panel.

#include <cstdio>
#include <cstring>

#include "build_version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "-version") == 0 || std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s\n", PANEL_BUILD_VERSION);
      return 0;
    }
  }
  std::fprintf(stderr, "panel: nothing to serve yet\n");
  return 1;
}
