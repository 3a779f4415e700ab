// A list that keeps its first N elements in place and moves to the heap only beyond them: the
// capture lists and parser stacks of one pattern call, which are almost always short. Only the
// elements in use are initialised or copied.
#pragma once
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace lua_utf8::pattern {

template <class T, std::size_t N>
class SmallVector {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  SmallVector() = default;
  // n value-initialised elements.
  explicit SmallVector(std::size_t n) : size_(n) {
    if (n > N) {
      heap_.resize(n);
      on_heap_ = true;
    } else {
      for (std::size_t i = 0; i < n; ++i) new (inline_data() + i) T{};
    }
  }
  SmallVector(const SmallVector& o) : heap_(o.heap_), size_(o.size_), on_heap_(o.on_heap_) {
    if (!on_heap_) copy_inline(o);
  }
  SmallVector(SmallVector&& o) noexcept
      : heap_(std::move(o.heap_)), size_(o.size_), on_heap_(o.on_heap_) {
    if (!on_heap_) copy_inline(o);
    o.size_ = 0;
    o.on_heap_ = false;
  }
  SmallVector& operator=(const SmallVector& o) {
    if (this != &o) *this = SmallVector(o);
    return *this;
  }
  SmallVector& operator=(SmallVector&& o) noexcept {
    if (this != &o) {
      heap_ = std::move(o.heap_);
      size_ = o.size_;
      on_heap_ = o.on_heap_;
      if (!on_heap_) copy_inline(o);
      o.size_ = 0;
      o.on_heap_ = false;
    }
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return on_heap_ ? heap_.data() : inline_data(); }
  const T* data() const { return on_heap_ ? heap_.data() : inline_data(); }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  T& back() { return data()[size_ - 1]; }

  void push_back(const T& v) {
    if (!on_heap_ && size_ < N) {
      new (inline_data() + size_) T(v);
      ++size_;
      return;
    }
    push_back_heap(v);
  }
  // A new value-initialised element, filled in place by the caller.
  T& emplace_back() {
    if (!on_heap_ && size_ < N) return *new (inline_data() + size_++) T{};
    push_back_heap(T{});
    return back();
  }
  void pop_back() {
    --size_;
    if (on_heap_) heap_.pop_back();
  }

 private:
  // Out of line, so that the common push stays small enough to inline.
  [[gnu::noinline]] void push_back_heap(const T& v) {
    if (!on_heap_) {
      heap_.assign(inline_data(), inline_data() + size_);
      on_heap_ = true;
    }
    heap_.push_back(v);
    ++size_;
  }
  // An element loop: the lists are short, and a library call costs more than the copy.
  void copy_inline(const SmallVector& o) {
    for (std::size_t i = 0; i < size_; ++i) new (inline_data() + i) T(o.inline_data()[i]);
  }
  T* inline_data() { return std::launder(reinterpret_cast<T*>(inline_)); }
  const T* inline_data() const { return std::launder(reinterpret_cast<const T*>(inline_)); }

  alignas(T) unsigned char inline_[N * sizeof(T)];
  std::vector<T> heap_;
  std::size_t size_ = 0;
  bool on_heap_ = false;
};

}  // namespace lua_utf8::pattern
