/*
 * Prints that the program is not built yet and exits with status 1.
 */
#include <cstdio>
int main() { std::puts("flasher: not built yet"); return 1; }
