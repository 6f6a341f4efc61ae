// Prints what the running executable learns about its own location, one item
// a line: GetProcessDir, GetProcessName, GetTmpDir. Copied into folders with
// dots in their names by the tools tests.
#include <stdio.h>

#include "Tools.h"

int main() {
  printf("%s\n%s\n%s\n", GetProcessDir().c_str(), GetProcessName().c_str(), GetTmpDir().c_str());
  return 0;
}
