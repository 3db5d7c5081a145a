// The XML statistics document.
#pragma once

#include <libxml/xmlstring.h>

#include <kel/types.h>

struct ns_server;

// Builds and serialises the document (indented UTF-8).  On success *textp
// is libxml2's memory, released with xmlFree once sent.
kel_result_t generatexml(ns_server *server, int *lengthp, xmlChar **textp);
