// A list that keeps its first N elements in place and moves to the heap only beyond them: the
// capture lists and parser stacks of one pattern call, which are almost always short.
#pragma once
#include <array>
#include <cstddef>
#include <vector>

namespace lua_utf8::pattern {

template <class T, std::size_t N>
class SmallVector {
 public:
  SmallVector() = default;
  // n value-initialised elements.
  explicit SmallVector(std::size_t n) : size_(n) {
    if (n > N) {
      heap_.resize(n);
      on_heap_ = true;
    } else {
      for (std::size_t i = 0; i < n; ++i) inline_[i] = T{};
    }
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return on_heap_ ? heap_.data() : inline_.data(); }
  const T* data() const { return on_heap_ ? heap_.data() : inline_.data(); }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  T& back() { return data()[size_ - 1]; }

  void push_back(const T& v) {
    if (!on_heap_) {
      if (size_ < N) {
        inline_[size_++] = v;
        return;
      }
      heap_.assign(inline_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(size_));
      on_heap_ = true;
    }
    heap_.push_back(v);
    ++size_;
  }
  void pop_back() {
    --size_;
    if (on_heap_) heap_.pop_back();
  }

 private:
  // Only the first size_ elements are ever read, so the rest stay uninitialised.
  std::array<T, N> inline_;
  std::vector<T> heap_;
  std::size_t size_ = 0;
  bool on_heap_ = false;
};

}  // namespace lua_utf8::pattern
