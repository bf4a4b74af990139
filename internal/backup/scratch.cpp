#include "internal/backup/scratch.h"

#include <filesystem>
#include <system_error>

namespace panel::backup {

ScratchRemover::~ScratchRemover() {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void jobLogLine(base::Writer& log, std::string_view text) {
  // The job's log: a failed write there is no reason to stop the work.
  (void)log.Write(std::string(text) + "\n");
}

}  // namespace panel::backup
