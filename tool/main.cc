// The flasher program: everything but the entry itself lives in flasher_core.
#include "tool/flasher_main.h"

int main(int argc, char** argv) { return flasherMain(argc, argv); }
