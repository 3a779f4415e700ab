// BorrowFlag: the borrow state of one value, shared by any number of readers or held by one
// writer, and Borrow, the guard that holds one borrow for a scope. Every room that lends a value
// out (the binding layer's handles, the host's application data, Shared<T>) counts on this one
// flag; what a conflict means (an error raised to Lua, or a broken invariant) is the lender's.
#pragma once
#include <utility>

namespace ostrafel {

class BorrowFlag {
 public:
  bool can_share() const { return state_ >= 0; }
  bool is_free() const { return state_ == 0; }
  // Whether the borrow could be taken; nothing changes when it could not.
  bool try_share() {
    if (state_ < 0) return false;
    ++state_;
    return true;
  }
  bool try_exclusive() {
    if (state_ != 0) return false;
    state_ = -1;
    return true;
  }
  void end_share() { --state_; }
  void end_exclusive() { state_ = 0; }

 private:
  int state_ = 0;  // > 0 shared borrows, -1 one exclusive borrow
};

// One borrow taken on a flag (by the caller, through try_share / try_exclusive) and given back
// when the guard goes. Move-only.
template <bool Exclusive>
class Borrow {
 public:
  // Adopts a borrow already taken on `flag`.
  explicit Borrow(BorrowFlag& flag) : flag_(&flag) {}
  Borrow(Borrow&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
  Borrow& operator=(Borrow&&) = delete;
  Borrow(const Borrow&) = delete;
  ~Borrow() {
    if (!flag_) return;
    if constexpr (Exclusive)
      flag_->end_exclusive();
    else
      flag_->end_share();
  }

 private:
  BorrowFlag* flag_;
};

}  // namespace ostrafel
