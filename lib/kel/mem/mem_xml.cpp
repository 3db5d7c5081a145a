// The memory contexts' part of the statistics document.
#include <libxml/xmlwriter.h>

#include <kel/assertions.h>
#include <kel/mem.h>

#include "mem_p.h"

// Context list for the statistics channel.
int kel_mem_renderxml(void *writer) {
  auto w = static_cast<xmlTextWriterPtr>(writer);
  REQUIRE(w != nullptr);
  std::size_t totaluse = 0, inuse = 0, lost = 0, contextsize = 0;
  int rc = 0;
// Returns from the innermost enclosing function: inside the per-context lambda that is the lambda,
// so a failed write there lands in rc and not in the caller of kel_mem_renderxml.
#define TRY(x)           \
  do {                   \
    rc = (x);            \
    if (rc < 0) return rc; \
  } while (0)
  auto text = [](const char *s) { return reinterpret_cast<const xmlChar *>(s); };
  TRY(xmlTextWriterStartElement(w, text("contexts")));
  kel_mem_walkcontexts_([&](kel_mem_t *m) {
    // The walk takes no result from visit and so cannot be stopped; once a write has failed, the
    // remaining contexts are passed over here and rc keeps the first error.
    if (rc < 0) return;
    // Loaded once, so that the figures printed for this context are the same ones added to the
    // summary, even if other threads allocate meanwhile.
    std::size_t ctx_inuse = m->inuse.load(), ctx_total = m->total.load();
    totaluse += ctx_total;
    inuse += ctx_inuse;
    contextsize += sizeof(kel_mem);
    // leaked, name and npools are plain fields guarded by the context's lock, which the walk holds
    // around this call; the counters are atomics.
    if (m->leaked) lost += ctx_inuse;
    rc = [&]() -> int {
      TRY(xmlTextWriterStartElement(w, text("context")));
      TRY(xmlTextWriterWriteFormatElement(w, text("id"), "%p", static_cast<void *>(m)));
      if (m->name[0] != '\0') TRY(xmlTextWriterWriteElement(w, text("name"), text(m->name)));
      TRY(xmlTextWriterWriteFormatElement(w, text("references"), "%u", m->references.load()));
      TRY(xmlTextWriterWriteFormatElement(w, text("total"), "%zu", ctx_total));
      TRY(xmlTextWriterWriteFormatElement(w, text("inuse"), "%zu", ctx_inuse));
      TRY(xmlTextWriterWriteFormatElement(w, text("maxinuse"), "%zu", m->maxinuse.load()));
      TRY(xmlTextWriterWriteFormatElement(w, text("blocksize"), "%d", 0));
      TRY(xmlTextWriterWriteFormatElement(w, text("pools"), "%u", m->npools));
      TRY(xmlTextWriterWriteFormatElement(w, text("hiwater"), "%zu", m->hiwater.load()));
      TRY(xmlTextWriterWriteFormatElement(w, text("lowater"), "%zu", m->lowater.load()));
      TRY(xmlTextWriterEndElement(w));  // context
      return 0;
    }();
  });
  // A failure inside the walk ends only the lambda, so it has to be passed on here before anything
  // is written after it.
  if (rc < 0) return rc;
  TRY(xmlTextWriterEndElement(w));  // contexts
  TRY(xmlTextWriterStartElement(w, text("summary")));
  TRY(xmlTextWriterWriteFormatElement(w, text("TotalUse"), "%zu", totaluse));
  TRY(xmlTextWriterWriteFormatElement(w, text("InUse"), "%zu", inuse));
  TRY(xmlTextWriterWriteFormatElement(w, text("BlockSize"), "%d", 0));
  TRY(xmlTextWriterWriteFormatElement(w, text("ContextSize"), "%zu", contextsize));
  TRY(xmlTextWriterWriteFormatElement(w, text("Lost"), "%zu", lost));
  TRY(xmlTextWriterEndElement(w));  // summary
#undef TRY
  return 0;
}
