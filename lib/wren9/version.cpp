/*
 * Defines the constants version.h declares, giving the library one copy.
 */
#include <wren9/version.h>

const char wren9_version[] = "1.0";
const unsigned int wren9_libinterface = 1;
const unsigned int wren9_librevision = 0;
const unsigned int wren9_libage = 0;
