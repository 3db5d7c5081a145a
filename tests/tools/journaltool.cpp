// Writes journals for the system tests through the library:
//   kel-journaltool write JOURNAL FILE
// FILE holds transactions separated by lines "---"; each line inside is
// "add <record>" or "del <record>" with an absolute owner, a TTL, the
// class and the type.  Exit status 0, or 1 with the failing step's result.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/result.h>

#include <dns/callbacks.h>
#include <dns/diff.h>
#include <dns/journal.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/result.h>

namespace {

// What collect needs to know about the current line, passed through the loader's untyped
// add_private pointer. It lives on the stack of addline, which is enough because the load ends
// before addline returns.
struct Ctx {
  dns_diff_t *diff;
  dns_diffop_t op;
};

// The master file loader calls this with the records it has parsed. Each record of the set becomes
// a tuple of its own, with the operation of the line and the TTL of the set.
kel_result_t collect(void *arg, const dns_name_t *owner, dns_rdataset_t *rds) {
  auto *ctx = static_cast<Ctx *>(arg);
  for (kel_result_t r = dns_rdataset_first(rds); r == KEL_R_SUCCESS; r = dns_rdataset_next(rds)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rds, &rdata);
    dns_difftuple_t *t = nullptr;
    dns_difftuple_create(ctx->diff->mctx, ctx->op, owner, rds->ttl, &rdata, &t);
    dns_diff_append(ctx->diff, &t);
  }
  return KEL_R_SUCCESS;
}

kel_result_t addline(kel_mem_t *mctx, dns_diff_t *diff, const std::string &line) {
  Ctx ctx{diff, DNS_DIFFOP_ADD};
  if (line.compare(0, 4, "del ") == 0)
    ctx.op = DNS_DIFFOP_DEL;
  else if (line.compare(0, 4, "add ") != 0)
    return DNS_R_SYNTAX;
  // std::getline removed the newline, and the master file format needs it to end the record.
  std::string text = line.substr(4) + "\n";
  kel_buffer_t b;
  kel_buffer_init(&b, text.data(), static_cast<unsigned int>(text.size()));
  kel_buffer_add(&b, static_cast<unsigned int>(text.size()));
  dns_rdatacallbacks_t cb;
  dns_rdatacallbacks_init(&cb);
  cb.add = collect;
  cb.add_private = &ctx;
  return dns_master_loadbuffer(&b, dns_rootname, dns_rootname, dns_rdataclass_in,
                               DNS_MASTER_HINT, &cb, mctx);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4 || std::strcmp(argv[1], "write") != 0) {
    std::fprintf(stderr, "usage: %s write JOURNAL FILE\n", argv[0]);
    return 2;
  }
  dns_result_register();
  kel_mem_t *mctx = nullptr;
  kel_mem_create(&mctx);
  std::ifstream in(argv[3]);
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  kel_result_t r = KEL_R_SUCCESS;
  std::string line;
  // An empty diff writes nothing, so doubled, leading or trailing "---" lines add no transaction.
  // The diff is cleared whether or not the write worked, ready for the next group.
  auto commit = [&]() -> kel_result_t {
    if (dns_diff_isempty(&diff)) return KEL_R_SUCCESS;
    dns_journal_t *j = nullptr;
    kel_result_t res = dns_journal_open(mctx, argv[2], DNS_JOURNAL_CREATE, &j);
    if (res == KEL_R_SUCCESS) {
      res = dns_journal_write_transaction(j, &diff);
      dns_journal_destroy(&j);
    }
    dns_diff_clear(&diff);
    return res;
  };
  // The first failure ends the loop, but transactions committed before it stay in the journal.
  while (r == KEL_R_SUCCESS && std::getline(in, line)) {
    if (line.empty()) continue;
    if (line == "---")
      r = commit();
    else
      r = addline(mctx, &diff, line);
  }
  // The last group needs no closing "---".
  if (r == KEL_R_SUCCESS) r = commit();
  // A line that failed can leave earlier tuples of its group behind, and they must go before their
  // memory context does.
  dns_diff_clear(&diff);
  kel_mem_destroy(&mctx);
  if (r != KEL_R_SUCCESS) {
    std::fprintf(stderr, "%s\n", kel_result_totext(r));
    return 1;
  }
  return 0;
}
