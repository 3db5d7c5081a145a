// Parse + render of whole responses, messages per second on one core.
// Input: lines "NAME HEX-WIRE" (bench/message/cases.py makes them, so the
// reference implementation runs on the same bytes).  Each round parses the
// wire into a reused message and renders it back with compression.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <kel/buffer.h>
#include <kel/mem.h>

#include <dns/compress.h>
#include <dns/message.h>
#include <dns/result.h>

namespace {

// Takes two digits at a time, so "c00c" becomes the bytes 192 and 12. A last odd digit is dropped
// and an empty string gives no bytes; a pair that does not start like a number makes std::stoul
// throw, which ends the program.
std::vector<unsigned char> unhex(const std::string &s) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

bool once(kel_mem_t *mctx, dns_message_t *msg, std::vector<unsigned char> &wire,
          unsigned char *out, unsigned int outsize) {
  // The message is reused and the previous round left it set to render, so it goes back to parsing
  // first.
  dns_message_reset(msg, DNS_MESSAGE_INTENTPARSE);
  kel_buffer_t src;
  kel_buffer_init(&src, wire.data(), unsigned(wire.size()));
  // Marks the wire bytes as filled in; after init alone the buffer counts as empty.
  kel_buffer_add(&src, unsigned(wire.size()));
  if (dns_message_parse(msg, &src, 0) != KEL_R_SUCCESS) return false;
  msg->intent = DNS_MESSAGE_INTENTRENDER;
  kel_buffer_t b;
  kel_buffer_init(&b, out, outsize);
  dns_compress_t cctx;
  dns_compress_init(&cctx, -1, mctx);
  bool ok = dns_message_renderbegin(msg, &cctx, &b) == KEL_R_SUCCESS;
  // Once a step fails, `ok` skips the remaining ones, yet control still reaches the invalidate
  // call below, so the compression context is released on failure too.
  for (dns_section_t s = DNS_SECTION_QUESTION; ok && s < DNS_SECTION_MAX; s++)
    ok = dns_message_rendersection(msg, s, s == 0 ? 0u : unsigned(DNS_MESSAGERENDER_PARTIAL)) ==
         KEL_R_SUCCESS;
  ok = ok && dns_message_renderend(msg) == KEL_R_SUCCESS;
  dns_compress_invalidate(&cctx);
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_message CASES-FILE [seconds]\n");
    return 2;
  }
  double seconds = argc > 2 ? std::atof(argv[2]) : 1.0;
  dns_result_register();
  kel_mem_t *mctx = nullptr;
  kel_mem_create(&mctx);
  dns_message_t *msg = nullptr;
  dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg);
  static unsigned char out[65535];
  std::ifstream in(argv[1]);
  std::string line;
  int status = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string name, hex;
    ls >> name >> hex;
    std::vector<unsigned char> wire = unhex(hex);
    // One untimed round checks the case first, which is why the timed loop can ignore the result.
    // A failing case sets the exit status and the next line is still tried.
    if (!once(mctx, msg, wire, out, sizeof(out))) {
      std::printf("kestrel %s failed\n", name.c_str());
      status = 1;
      continue;
    }
    using clock = std::chrono::steady_clock;
    auto start = clock::now();
    long n = 0;
    double elapsed = 0;
    do {
      // The clock is read once per 1000 rounds to keep its cost out of the figure. The run may
      // therefore overshoot `seconds`, and the rate uses the real elapsed time: 250000 rounds in
      // 1.002 s print as 249501.
      for (int i = 0; i < 1000; i++) once(mctx, msg, wire, out, sizeof(out));
      n += 1000;
      elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < seconds);
    std::printf("kestrel %s %.0f\n", name.c_str(), double(n) / elapsed);
  }
  // The message was created from `mctx`, so it goes first.
  dns_message_destroy(&msg);
  kel_mem_destroy(&mctx);
  return status;
}
