#pragma once
// Small helpers of the archive writers and restores that work in a scratch directory and
// report to a job's log: the guard that removes the scratch entry on every way out, and one log
// line whose failed write never stops the work.
//
//   std::string stage = TRY(backup::stageDir("panelsys-"));
//   backup::ScratchRemover remover{stage};
//   backup::jobLogLine(log, "==> writing archive");

#include <string>
#include <string_view>

#include "internal/base/io.h"

namespace panel::backup {

// Removes the file or directory at path, with everything below it, when it goes out of scope;
// an empty path removes nothing.
struct ScratchRemover {
  std::string path;
  ~ScratchRemover();
};

// Writes text and a line feed to the job's log; a failed write is ignored.
void jobLogLine(base::Writer& log, std::string_view text);

}  // namespace panel::backup
