// Cost of parsing the daemon's configuration file with many zones (the
// configuration a reload of bench/control reads), and of freeing what the
// parse made.
//   bench_config [ZONES] [ROUNDS]        milliseconds per parse and per free
//   bench_config ZONES ROUNDS FILE       the same over FILE (ZONES unused)
// For callgrind, bench_parse and bench_free are the counted functions
// (callgrind.sh).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <kel/mem.h>
#include <kel/result.h>
#include <kelcfg/cfg.h>
#include <kelcfg/grammar.h>

namespace {

// The reload bench's file: options, a key, a control channel, the zones.
std::string write_config(unsigned int zones) {
  char path[] = "/tmp/kestrel-config-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    std::perror("mkstemp");
    std::exit(2);
  }
  FILE *f = fdopen(fd, "w");
  std::fprintf(f,
               "options { listen-on port 5300 { 127.0.0.1; }; listen-on-v6 { none; };\n"
               " directory \"/tmp\"; pid-file none; empty-zones-enable no; };\n"
               "key \"kctl-key\" { algorithm hmac-md5; secret \"c2VjcmV0c2VjcmV0\"; };\n"
               "controls { inet 127.0.0.1 port 9530 allow { 127.0.0.1; } "
               "keys { \"kctl-key\"; }; };\n");
  for (unsigned int i = 0; i < zones; i++) {
    std::fprintf(f, "zone \"z%u.bench\" { type master; file \"z%u.bench.db\"; };\n", i, i);
  }
  std::fclose(f);
  return path;
}

__attribute__((noinline)) cfg_obj_t *bench_parse(cfg_parser_t *parser, const char *file) {
  cfg_obj_t *config = nullptr;
  if (cfg_parse_file(parser, file, &cfg_type_kestrelconf, &config) != KEL_R_SUCCESS) {
    std::fprintf(stderr, "parse of %s failed\n", file);
    std::exit(2);
  }
  return config;
}

__attribute__((noinline)) void bench_free(cfg_obj_t *config) { cfg_obj_destroy(nullptr, &config); }

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char **argv) {
  unsigned int zones = argc > 1 ? static_cast<unsigned int>(std::atoi(argv[1])) : 10000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
  std::string file = argc > 3 ? argv[3] : write_config(zones);
  kel_mem_t *mctx = nullptr;
  kel_mem_create(&mctx);
  double parse_ms = 0, free_ms = 0;
  for (int r = 0; r < rounds; r++) {
    cfg_parser_t *parser = nullptr;
    cfg_parser_create(mctx, nullptr, &parser);
    auto t0 = std::chrono::steady_clock::now();
    cfg_obj_t *config = bench_parse(parser, file.c_str());
    parse_ms += ms_since(t0);
    cfg_parser_destroy(&parser);
    auto t1 = std::chrono::steady_clock::now();
    bench_free(config);
    free_ms += ms_since(t1);
  }
  if (argc <= 3) unlink(file.c_str());
  std::printf("RESULT config parse: %.2f ms per parse, %.2f ms per free (%d rounds)\n",
              parse_ms / rounds, free_ms / rounds, rounds);
  kel_mem_destroy(&mctx);
  return 0;
}
