#pragma once
// The text form of an ldns record field, as ldns prints it; empty when it cannot.

#include <ldns/ldns.h>
#include <stdlib.h>

#include <string>

namespace panel::mail {

inline std::string rdfText(const ldns_rdf* rdf) {
  char* s = ldns_rdf2str(rdf);
  std::string out = s ? s : "";
  free(s);
  return out;
}

}  // namespace panel::mail
