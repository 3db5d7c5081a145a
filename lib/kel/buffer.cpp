// Dynamic buffers: the header and the bytes in one block of the context.
// The block is a variable one (it knows its own size), so a buffer that
// was pointed elsewhere with reinit still frees the block it came in.
#include <kel/buffer.h>

#include <kel/mem.h>

kel_result_t kel_buffer_allocate(kel_mem_t *mctx, kel_buffer_t **bp, unsigned int length) {
  REQUIRE(mctx != nullptr);
  REQUIRE(bp != nullptr && *bp == nullptr);
  auto *b = static_cast<kel_buffer_t *>(
      kel_mem_allocate(mctx, sizeof(kel_buffer_t) + length));
  kel__buffer_init(b, reinterpret_cast<unsigned char *>(b) + sizeof(kel_buffer_t), length);
  kel_mem_attach(mctx, &b->mctx);
  *bp = b;
  return KEL_R_SUCCESS;
}

void kel_buffer_free(kel_buffer_t **bp) {
  REQUIRE(bp != nullptr && KEL_BUFFER_VALID(*bp));
  kel_buffer_t *b = *bp;
  *bp = nullptr;
  REQUIRE(b->mctx != nullptr);
  kel_mem_t *mctx = b->mctx;
  b->mctx = nullptr;
  kel__buffer_invalidate(b);
  kel_mem_free(mctx, b);
  kel_mem_detach(&mctx);
}
