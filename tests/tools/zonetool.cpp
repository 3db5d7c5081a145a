// kel-zonetool: drives the master-file reader and dumper for the system
// tests.
//
//   kel-zonetool [-i text|raw] [-o text|raw] [-s style] [-m options] [-r 0|1]
//                origin infile [outfile]
//
// Loads infile (class IN, zone origin).  Without outfile each record goes
// to standard output as "owner ttl TYPE wire-hex" in load order; with it
// the zone is dumped there in the style (default, full, explicitttl,
// simple, cache, debug) and format (-r: raw version).  Errors and warnings
// of the reader go to standard error; the exit status is 1 on failure.
#include <dns/callbacks.h>
#include <dns/fixedname.h>
#include <dns/master.h>
#include <dns/masterdump.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

#include <kel/mem.h>

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Reads a zone through the master-file reader, which hands each rdataset to add. There the owner,
// the settings and the wire bytes are copied into a Held, because the reader's own data is not
// relied on after the callback. Without an output file add prints the records at once; with one it
// links the copy into source, and main dumps that list after the load. The members of a Held point
// at each other and source points at them, so they must keep their addresses until source has been
// destroyed. main sets source and print_records before loading, since add reads both.
struct Held {
  dns_fixedname_t owner;
  dns_rdatalist_t list;
  // Owns the wire data. rdatas[i] points into bytes[i], so this vector must not grow once the
  // rdatas are built.
  std::vector<std::string> bytes;
  // Its elements are linked into list by address, so it gets its final size before the first
  // append.
  std::vector<dns_rdata_t> rdatas;
  dns_rdataset_t rds;
};

// Held through pointers, so growth of the vector moves the pointers and not the objects that
// source and the rdatasets refer to.
std::vector<std::unique_ptr<Held>> held;
dns_dumpsource_t *source = nullptr;
bool print_records = false;

// Works in two passes: first copy all wire data, then build rdatas over the copies. It reports
// success for each rdataset, so it does not stop a load by itself.
kel_result_t add(void *, const dns_name_t *owner, dns_rdataset_t *rds) {
  auto h = std::make_unique<Held>();
  dns_name_copy(owner, dns_fixedname_initname(&h->owner), nullptr);
  dns_rdatalist_init(&h->list);
  h->list.rdclass = rds->rdclass;
  h->list.type = rds->type;
  h->list.covers = rds->covers;
  h->list.ttl = rds->ttl;
  for (kel_result_t r = dns_rdataset_first(rds); r == KEL_R_SUCCESS; r = dns_rdataset_next(rds)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(rds, &rd);
    // Copied with an explicit length, so zero bytes within the rdata survive.
    h->bytes.emplace_back(reinterpret_cast<char *>(rd.data), rd.length);
  }
  // Needs the final count, hence the separate second pass. Building rdatas while bytes still grew
  // would leave them dangling, as a short string keeps its characters inside the object that gets
  // moved.
  h->rdatas.resize(h->bytes.size());
  for (std::size_t i = 0; i < h->bytes.size(); i++) {
    kel_region_t reg{reinterpret_cast<unsigned char *>(h->bytes[i].data()),
                     unsigned(h->bytes[i].size())};
    dns_rdata_init(&h->rdatas[i]);
    dns_rdata_fromregion(&h->rdatas[i], rds->rdclass, rds->type, &reg);
    dns_rdatalist_append(&h->list, &h->rdatas[i]);
  }
  dns_rdataset_init(&h->rds);
  // Binds rds to the list inside the same Held; main disassociates it before the Held is freed.
  dns_rdatalist_tordataset(&h->list, &h->rds);
  if (print_records) {
    char name[DNS_NAME_FORMATSIZE], type[32];
    dns_name_format(owner, name, sizeof(name));
    dns_rdatatype_format(rds->type, type, sizeof(type));
    for (auto &b : h->bytes) {
      std::printf("%s%s %u %s ", name, std::strcmp(name, ".") == 0 ? "" : ".", rds->ttl, type);
      for (unsigned char c : b) std::printf("%02x", c);
      std::printf("\n");
    }
  } else {
    dns_dumpsource_listadd(source, dns_fixedname_name(&h->owner), &h->rds);
  }
  // Only the pointer moves, so the addresses already given to source stay valid.
  held.push_back(std::move(h));
  return KEL_R_SUCCESS;
}

// Serves errors and warnings alike and adds the newline. It records nothing: the exit status
// depends on the result of the load and the dump, not on whether a message was printed.
void message(dns_rdatacallbacks_t *, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

// The match is exact, and an unknown word ends the program with status 2, as other usage mistakes
// do.
dns_masterformat_t format_of(const char *s) {
  if (std::strcmp(s, "raw") == 0) return dns_masterformat_raw;
  if (std::strcmp(s, "text") == 0) return dns_masterformat_text;
  std::fprintf(stderr, "unknown format %s\n", s);
  std::exit(2);
}

// The returned pointer refers to a style object of the library and is not to be freed.
const dns_master_style_t *style_of(const char *s) {
  static const struct {
    const char *name;
    const dns_master_style_t *style;
  } styles[] = {{"default", &dns_master_style_default},
                {"full", &dns_master_style_full},
                {"explicitttl", &dns_master_style_explicitttl},
                {"simple", &dns_master_style_simple},
                {"cache", &dns_master_style_cache},
                {"debug", &dns_master_style_debug}};
  for (const auto &st : styles)
    if (std::strcmp(s, st.name) == 0) return st.style;
  std::fprintf(stderr, "unknown style %s\n", s);
  std::exit(2);
}

}  // namespace

int main(int argc, char **argv) {
  dns_masterformat_t in = dns_masterformat_text, out = dns_masterformat_text;
  const dns_master_style_t *style = &dns_master_style_default;
  unsigned int options = 0;
  int rawversion = 1;
  int c;
  while ((c = getopt(argc, argv, "i:o:s:m:r:")) != -1) {
    switch (c) {
      case 'i': in = format_of(optarg); break;
      case 'o': out = format_of(optarg); break;
      case 's': style = style_of(optarg); break;
      // Base 0 accepts the usual prefixes: 0x10 gives 16 and 010 gives 8.
      case 'm': options = unsigned(std::strtoul(optarg, nullptr, 0)); break;
      case 'r': rawversion = std::atoi(optarg); break;
      default: return 2;
    }
  }
  // Two operands print the records, a third names the dump file.
  if (argc - optind < 2 || argc - optind > 3) {
    std::fprintf(stderr, "usage: kel-zonetool [-i fmt] [-o fmt] [-s style] [-m opts] [-r v] "
                         "origin infile [outfile]\n");
    return 2;
  }
  const char *origin_text = argv[optind], *infile = argv[optind + 1];
  const char *outfile = argc - optind == 3 ? argv[optind + 2] : nullptr;
  // Must be settled before the load, as add consults it for each rdataset.
  print_records = outfile == nullptr;

  kel_mem_t *mctx = nullptr;
  if (kel_mem_create(&mctx) != KEL_R_SUCCESS) return 1;
  dns_result_register();
  dns_fixedname_t fo;
  dns_name_t *origin = dns_fixedname_initname(&fo);
  if (dns_name_fromstring(origin, origin_text, 0, nullptr) != KEL_R_SUCCESS) {
    std::fprintf(stderr, "bad origin %s\n", origin_text);
    return 2;
  }
  // Created in print mode too, where it stays empty, so the cleanup is the same for both modes.
  dns_dumpsource_createlist(mctx, origin, dns_rdataclass_in, &source);
  dns_rdatacallbacks_t cb;
  dns_rdatacallbacks_init(&cb);
  cb.add = add;
  cb.error = message;
  cb.warn = message;
  // The same name is passed as the top of the zone and as the origin that relative names start
  // from.
  kel_result_t r = dns_master_loadfile2(infile, origin, origin, dns_rdataclass_in, options, &cb,
                                        mctx, in);
  int status = 0;
  // A file that used $INCLUDE reports its own result code after a good load, so that code is not a
  // failure.
  if (r != KEL_R_SUCCESS && r != DNS_R_SEENINCLUDE) {
    std::fprintf(stderr, "load: %s\n", dns_result_totext(r));
    status = 1;
  } else if (outfile != nullptr) {
    dns_masterrawheader_t header;
    dns_master_initrawheader(&header);
    // Version 0 is requested by a compatibility flag in the header; any other number leaves the
    // header as initialised.
    if (rawversion == 0) header.flags = DNS_MASTERRAW_COMPAT;
    // An output name of "-" sends the dump to standard output.
    r = std::strcmp(outfile, "-") == 0
            ? dns_master_dumpsourcetostream(mctx, source, style, out, &header, stdout)
            : dns_master_dumpsource(mctx, source, style, outfile, out, &header);
    if (r != KEL_R_SUCCESS) {
      std::fprintf(stderr, "dump: %s\n", dns_result_totext(r));
      status = 1;
    }
  }
  // Order matters: source refers to owners and rdatasets inside held, and each rdataset refers to
  // its list. So source goes first, then the bindings, then the storage.
  dns_dumpsource_destroy(&source);
  for (auto &h : held) dns_rdataset_disassociate(&h->rds);
  held.clear();
  kel_mem_detach(&mctx);
  return status;
}
