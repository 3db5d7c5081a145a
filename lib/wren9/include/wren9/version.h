// Version of the configuration-checking library.
#pragma once

extern const char wren9_version[];
extern const unsigned int wren9_libinterface;
extern const unsigned int wren9_librevision;
extern const unsigned int wren9_libage;
