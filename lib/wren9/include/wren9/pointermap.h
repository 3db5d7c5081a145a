// A map keyed by pointers, by open addressing in one array: a reload
// records some thousands of zones and statements, and a map of nodes
// costs an allocation and a free for each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

template <class K, class V>
class wren9_pointer_map {
 public:
  wren9_pointer_map() = default;
  wren9_pointer_map(const wren9_pointer_map &) = default;
  wren9_pointer_map &operator=(const wren9_pointer_map &) = default;
  wren9_pointer_map(wren9_pointer_map &&o) noexcept
      : slots_(std::move(o.slots_)), size_(std::exchange(o.size_, 0)) {
    o.slots_.clear();
  }
  wren9_pointer_map &operator=(wren9_pointer_map &&o) noexcept {
    slots_ = std::move(o.slots_);
    size_ = std::exchange(o.size_, 0);
    o.slots_.clear();
    return *this;
  }

  // The value of key, or NULL.
  const V *find(const K *key) const {
    if (size_ == 0) return nullptr;
    for (std::size_t i = slot_of(key);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i].key == key) return &slots_[i].value;
      if (slots_[i].key == nullptr) return nullptr;
    }
  }
  V *find(const K *key) {
    return const_cast<V *>(static_cast<const wren9_pointer_map *>(this)->find(key));
  }
  bool contains(const K *key) const { return find(key) != nullptr; }

  V &operator[](const K *key) {
    if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 64 : slots_.size() * 2);
    std::size_t i = slot_of(key);
    while (slots_[i].key != nullptr && slots_[i].key != key) i = (i + 1) & (slots_.size() - 1);
    if (slots_[i].key == nullptr) {
      slots_[i].key = key;
      size_++;
    }
    return slots_[i].value;
  }

  void reserve(std::size_t n) {
    std::size_t want = 64;
    while (want < n * 2) want *= 2;
    if (want > slots_.size()) rehash(want);
  }

  // f(key, value) for each entry, in no particular order.
  template <class F>
  void each(F f) {
    for (slot &s : slots_) {
      if (s.key != nullptr) f(s.key, s.value);
    }
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    slots_.clear();
    size_ = 0;
  }

 private:
  struct slot {
    const K *key = nullptr;
    V value{};
  };
  std::size_t slot_of(const K *key) const {
    auto x = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<std::size_t>(x) & (slots_.size() - 1);
  }
  void rehash(std::size_t n) {
    std::vector<slot> old = std::move(slots_);
    slots_.assign(n, slot{});
    size_ = 0;
    for (slot &s : old) {
      if (s.key != nullptr) (*this)[s.key] = s.value;
    }
  }
  std::vector<slot> slots_;  // a power of two of them, at most half used
  std::size_t size_ = 0;
};
