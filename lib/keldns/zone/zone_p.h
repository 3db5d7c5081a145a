// The zone object's insides, shared by the modules of lib/keldns/zone/.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <kel/magic.h>
#include <kel/types.h>

#include <dns/fixedname.h>
#include <dns/master.h>
#include <dns/zone.h>

inline constexpr std::uint32_t DNS_ZONE_MAGIC = KEL_MAGIC('Z', 'O', 'N', 'E');
#define DNS_ZONE_VALID(z) KEL_MAGIC_VALID(z, DNS_ZONE_MAGIC)

struct dns_zone {
  std::uint32_t magic = DNS_ZONE_MAGIC;
  kel_mem_t *mctx = nullptr;
  std::atomic<unsigned int> references{1};
  // Guards the settings and db against concurrent readers; loads and
  // dumps take it only to read settings and to swap the database.
  std::mutex lock;

  dns_fixedname_t origin;
  bool has_origin = false;
  dns_rdataclass_t rdclass = dns_rdataclass_in;
  dns_zonetype_t type = dns_zone_none;
  std::string masterfile;
  dns_masterformat_t masterformat = dns_masterformat_text;
  std::string journal;  // empty: masterfile + ".jnl"
  std::string defaultjournal;  // what getjournal returned for that case
  std::vector<std::string> dbargv{"rbt"};
  unsigned int options = 0;
  dns_checkmxfunc_t checkmx = nullptr;
  dns_checknsfunc_t checkns = nullptr;
  dns_checksrvfunc_t checksrv = nullptr;
  dns_updatemethod_t updatemethod = dns_updatemethod_increment;
  bool has_rawheader = false;
  dns_masterrawheader_t rawheader{};

  dns_db_t *db = nullptr;  // the loaded database, or NULL

  std::string strname;  // "<origin>/<class>", kept for log lines

  ~dns_zone();
  void update_name();
  bool option(unsigned int bit) const { return (options & bit) != 0; }
  // The journal file's name ("" when the zone has no file at all).
  std::string journalfile() const;
};

namespace dns_internal {
// Runs the checks of the loaded database the zone's options select and
// logs the findings; DNS_R_BADZONE when one of them fails the load.
kel_result_t zone_postload_checks(dns_zone_t *zone, dns_db_t *db);
// Writes "zone <name>: <text>" at level.
void zone_vlog(dns_zone_t *zone, kel_logcategory_t *category, int level, const char *fmt,
               va_list ap);
}  // namespace dns_internal
