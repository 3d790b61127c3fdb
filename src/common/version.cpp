// The run-time version query: the project version the library was built as.

#include <keltra/keltra.h>

extern "C" const char *keltra_version(void) { return KELTRA_VERSION_STRING; }
