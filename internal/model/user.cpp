/*
 * Builds a profile's full name; with one part empty, trimming drops the blank.
 */
#include "internal/model/user.h"

#include "internal/base/strings.h"

namespace panel::model {

std::string Profile::FullName() const {
  return std::string(base::TrimSpace(FirstName + " " + LastName));
}

}  // namespace panel::model
