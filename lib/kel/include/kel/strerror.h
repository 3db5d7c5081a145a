// The C library's text for an errno value, into the caller's buffer
// (always terminated; "Unknown error N" for unknown values).
#pragma once

#include <cstddef>

void kel__strerror(int num, char *buf, std::size_t size);
