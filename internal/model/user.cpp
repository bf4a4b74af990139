#include "internal/model/user.h"

namespace panel::model {

std::string Profile::FullName() const {
  std::string name = FirstName + " " + LastName;
  constexpr const char* kSpace = " \t\n\v\f\r";
  size_t first = name.find_first_not_of(kSpace);
  if (first == std::string::npos) return "";
  size_t last = name.find_last_not_of(kSpace);
  return name.substr(first, last - first + 1);
}

}  // namespace panel::model
