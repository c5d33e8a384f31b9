#include <string>
#include <vector>

#include "vextrel_desktop/app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return vextrel::desktop::main(args);
}
