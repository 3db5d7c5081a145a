// The text writer shared by the dumper and the message renderers
// (internal).  It remembers what the previous line showed, so styles can
// leave repeated fields out.  Plain data: copying it saves its state.
#pragma once

#include <string>

#include <kel/types.h>

#include <dns/masterdump.h>
#include <dns/types.h>

namespace dns_master_internal {

class TextWriter {
 public:
  // file_mode: writing a file that carries $TTL lines and whose class is
  // zclass; else a piece of text that stands alone.
  TextWriter(const dns_master_style_t *s, const dns_name_t *o, dns_rdataclass_t zc, bool fm)
      : style(s), origin(o), zclass(zc), file_mode(fm) {}

  // Where a file dump puts out what the buffer holds when the next line
  // does not fit, leaving the buffer empty (or larger when it was empty
  // already): an rdataset of any size is then written a line at a time.
  struct Sink {
    virtual kel_result_t make_room(kel_buffer_t *b) = 0;

   protected:
    ~Sink() = default;
  };

  kel_result_t rdataset(const dns_name_t *owner, dns_rdataset_t *rdataset, kel_buffer_t *b,
                        Sink *sink = nullptr);
  kel_result_t question(const dns_name_t *owner, dns_rdataset_t *rdataset, kel_buffer_t *b);

 private:
  bool same_owner(const dns_name_t *owner) const;
  void set_owner(const dns_name_t *owner);
  template <typename Render>
  kel_result_t fitted(kel_buffer_t *b, Sink *sink, Render render);
  kel_result_t record(const dns_name_t *owner, dns_rdataset_t *rds, dns_rdata_t *rdata,
                      const std::string &linebreak, kel_buffer_t *b);

  const dns_master_style_t *style;
  const dns_name_t *origin;
  dns_rdataclass_t zclass;
  bool file_mode;
  std::string prev_owner;  // wire form; empty: none
  bool prev_ttl_valid = false;
  dns_ttl_t prev_ttl = 0;
  bool prev_class_valid = false;
  dns_rdataclass_t prev_class = 0;
  bool default_ttl_valid = false;
  dns_ttl_t default_ttl = 0;
};

}  // namespace dns_master_internal
