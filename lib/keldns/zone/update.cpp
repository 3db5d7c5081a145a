// SOA serial arithmetic for updates.
#include <dns/update.h>

#include <kel/serial.h>
#include <kel/stdtime.h>

// Gives the next serial: the clock if asked for and ahead, else one more, with 4294967295 going to
// 1.
std::uint32_t dns_update_soaserial(std::uint32_t serial, dns_updatemethod_t method) {
  if (method == dns_updatemethod_unixtime) {
    kel_stdtime_t now;
    kel_stdtime_get(&now);
    if (now != 0 && kel_serial_gt(now, serial)) return now;
  }
  std::uint32_t next = serial + 1;
  return next == 0 ? 1 : next;
}
