/*
 * Attaches the standard streams first, then returns the desktop main's result as exit code.
 */
#include <string>
#include <vector>

#include "vextrel_desktop/app.h"
#include "vextrel_platform/program.h"

int main(int argc, char** argv) {
  vextrel::attach_standard_streams();
  return vextrel::desktop::main(vextrel::program_arguments(argc, argv));
}
