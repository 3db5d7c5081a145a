// The master-file reader's second thread (handoff_p.h).
#include "handoff_p.h"

namespace dns_master_internal {

namespace {
// Both threads run in bursts (the add thread stalls while the kernel
// zeroes each new large page of the database, the reader while it reads
// the next part of the file): eight queued blocks let either run on
// through the other's stall, where two left each waiting for the other
// for a good part of the load.  One more is being filled, one the worker
// holds.
constexpr std::size_t kQueued = 8;
constexpr std::size_t kBlocks = kQueued + 2;
}  // namespace

Handoff::Handoff(Work work) : work_(std::move(work)), blocks_(kBlocks) {
  for (std::size_t i = 1; i < blocks_.size(); i++) spare_.push_back(&blocks_[i]);
  filling_ = &blocks_[0];
  thread_ = std::thread([this] { run(); });
}

Handoff::~Handoff() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

kel_result_t Handoff::submit() {
  std::unique_lock<std::mutex> g(lock_);
  if (failure_ != KEL_R_SUCCESS) {
    filling_->clear();
    return failure_;
  }
  if (filling_->items.empty()) return KEL_R_SUCCESS;
  done_.wait(g, [this] { return queue_.size() < kQueued && !spare_.empty(); });
  queue_.push_back(filling_);
  filling_ = spare_.back();
  spare_.pop_back();
  g.unlock();
  wake_.notify_one();
  return KEL_R_SUCCESS;
}

kel_result_t Handoff::drain() {
  kel_result_t r = submit();
  if (r != KEL_R_SUCCESS) return r;
  std::unique_lock<std::mutex> g(lock_);
  done_.wait(g, [this] { return queue_.empty() && !busy_; });
  return failure_;
}

void Handoff::run() {
  std::unique_lock<std::mutex> g(lock_);
  for (;;) {
    wake_.wait(g, [this] { return stop_ || !queue_.empty(); });
    // Stopped without a drain: the load was given up, and whoever
    // would take what is left may be gone.
    if (stop_) return;
    Block *b = queue_.front();
    queue_.erase(queue_.begin());
    const bool skip = failure_ != KEL_R_SUCCESS;
    busy_ = true;
    g.unlock();
    kel_result_t r = skip ? kel_result_t(KEL_R_SUCCESS) : work_(*b);
    b->clear();
    g.lock();
    busy_ = false;
    if (failure_ == KEL_R_SUCCESS) failure_ = r;
    spare_.push_back(b);
    done_.notify_one();
  }
}

}  // namespace dns_master_internal
