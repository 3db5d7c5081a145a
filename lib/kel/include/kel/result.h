// Result codes: 0 is success; each library numbers its codes in a range of
// its own and registers their texts.  The base numbers callers depend on
// (NOSPACE 19, NOTFOUND 23, FAILURE 25, NOMORE 29, FILENOTFOUND 38,
// FAMILYNOSUPPORT 48) are fixed; the rest are dense and append-only.
#pragma once

#include <kel/types.h>

enum : kel_result_t {
  KEL_R_SUCCESS = 0,
  KEL_R_NOMEMORY = 1,
  KEL_R_TIMEDOUT = 2,
  KEL_R_NOTHREADS = 3,
  KEL_R_ADDRNOTAVAIL = 4,
  KEL_R_ADDRINUSE = 5,
  KEL_R_NOPERM = 6,
  KEL_R_NOCONN = 7,
  KEL_R_NETUNREACH = 8,
  KEL_R_HOSTUNREACH = 9,
  KEL_R_NETDOWN = 10,
  KEL_R_HOSTDOWN = 11,
  KEL_R_CONNREFUSED = 12,
  KEL_R_NORESOURCES = 13,
  KEL_R_EOF = 14,
  KEL_R_BOUND = 15,
  KEL_R_RELOAD = 16,
  KEL_R_SUSPEND = KEL_R_RELOAD,
  KEL_R_LOCKBUSY = 17,
  KEL_R_EXISTS = 18,
  KEL_R_NOSPACE = 19,
  KEL_R_CANCELED = 20,
  KEL_R_NOTBOUND = 21,
  KEL_R_SHUTTINGDOWN = 22,
  KEL_R_NOTFOUND = 23,
  KEL_R_UNEXPECTEDEND = 24,
  KEL_R_FAILURE = 25,
  KEL_R_IOERROR = 26,
  KEL_R_NOTIMPLEMENTED = 27,
  KEL_R_UNBALANCED = 28,
  KEL_R_NOMORE = 29,
  KEL_R_INVALIDFILE = 30,
  KEL_R_BADBASE64 = 31,
  KEL_R_UNEXPECTEDTOKEN = 32,
  KEL_R_QUOTA = 33,
  KEL_R_UNEXPECTED = 34,
  KEL_R_ALREADYRUNNING = 35,
  KEL_R_IGNORE = 36,
  KEL_R_MASKNONCONTIG = 37,
  KEL_R_FILENOTFOUND = 38,
  KEL_R_FILEEXISTS = 39,
  KEL_R_NOTCONNECTED = 40,
  KEL_R_RANGE = 41,
  KEL_R_NOENTROPY = 42,
  KEL_R_MULTICAST = 43,
  KEL_R_NOTFILE = 44,
  KEL_R_NOTDIRECTORY = 45,
  KEL_R_QUEUEFULL = 46,
  KEL_R_FAMILYMISMATCH = 47,
  KEL_R_FAMILYNOSUPPORT = 48,
  KEL_R_BADHEX = 49,
  KEL_R_TOOMANYOPENFILES = 50,
  KEL_R_NOTBLOCKING = 51,
  KEL_R_UNBALANCEDQUOTES = 52,
  KEL_R_INPROGRESS = 53,
  KEL_R_CONNECTIONRESET = 54,
  KEL_R_SOFTQUOTA = 55,
  KEL_R_BADNUMBER = 56,
  KEL_R_DISABLED = 57,
  KEL_R_MAXSIZE = 58,
  KEL_R_BADADDRESSFORM = 59,
  KEL_R_BADBASE32 = 60,
  KEL_R_UNSET = 61,
  KEL_R_BUSY = 62,
  KEL_R_NBASE = 63,  // number of base codes
};

// Library ranges: each registers its texts once at start.
inline constexpr kel_result_t KEL_RESULTCLASS_SIZE = 0x10000;
inline constexpr kel_result_t KEL_RESULTCLASS_KEL = 0x00000;
inline constexpr kel_result_t KEL_RESULTCLASS_DNS = 0x10000;
inline constexpr kel_result_t KEL_RESULTCLASS_DST = 0x20000;
inline constexpr kel_result_t KEL_RESULTCLASS_DNSRCODE = 0x30000;
inline constexpr kel_result_t KEL_RESULTCLASS_KELCC = 0x50000;
inline constexpr kel_result_t KEL_RESULTCLASS_KELCFG = 0x60000;
inline constexpr kel_result_t KEL_RESULTCLASS_PEBBLE = 0x70000;

// Never NULL: unknown codes give "unknown result".
const char *kel_result_totext(kel_result_t result);

// Registers `count` texts for the codes base .. base+count-1.  Registering
// the same range again is harmless.  Returns KEL_R_EXISTS when the range
// overlaps another one registered with different texts.
kel_result_t kel_result_register(kel_result_t base, unsigned int count,
                                 const char *const *texts);
