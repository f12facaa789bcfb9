/*
 * Prints a fixed notice to standard output, then reports success.
 */
#include <cstdio>

int main() {
  std::puts("Zentrelix: the operator window is not built yet.");
  return 0;
}
