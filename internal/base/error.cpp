#include "internal/base/error.h"

#include <cerrno>
#include <cstring>

namespace panel::base {

Error ErrnoError(std::string_view context, int errnum) {
  std::string msg(context);
  msg += ": ";
  msg += std::strerror(errnum);
  // Go spells the messages of the commonest errors in lower case; strerror capitalises them.
  msg[context.size() + 2] = static_cast<char>(std::tolower(msg[context.size() + 2]));
  return Error(std::move(msg), std::error_code(errnum, std::generic_category()));
}

Error ErrnoError(std::string_view context) { return ErrnoError(context, errno); }

bool IsNotExist(const Error& e) { return e.code() == std::errc::no_such_file_or_directory; }

bool IsExist(const Error& e) { return e.code() == std::errc::file_exists; }

}  // namespace panel::base
