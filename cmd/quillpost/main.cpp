/*
 * Passes the words after the program name to quillpost::Run.
 */
#include <string>
#include <vector>

#include "cmd/quillpost/quillpost.h"

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  return quillpost::Run(words);
}
