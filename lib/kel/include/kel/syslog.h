// Syslog facility names.
#pragma once

#include <kel/types.h>

// "kern", "user", "mail", "daemon", "auth", "syslog", "lpr", "news",
// "uucp", "cron", "authpriv", "ftp", "local0".."local7", without regard to
// case.  KEL_R_NOTFOUND (and *facilityp untouched) for any other name.
kel_result_t kel_syslog_facilityfromstring(const char *str, int *facilityp);
