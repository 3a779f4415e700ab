// Shared<T>: a single-thread, reference-counted handle with a borrow guard, for the few objects
// several owners use on the main thread (text system, texture manager). A second mutable borrow
// while one is live is a broken invariant and ends the program instead of corrupting state.
#pragma once
#include <memory>
#include <utility>

#include "util/error.hpp"

namespace ostrafel {

template <class T>
class Shared {
  struct Box {
    template <class... A>
    explicit Box(A&&... a) : value(std::forward<A>(a)...) {}
    T value;
    int borrows = 0;  // > 0 shared borrows, -1 one mutable borrow
  };

 public:
  class Ref {
   public:
    explicit Ref(Box* b) : box_(b) {
      if (box_->borrows < 0) fatal("value already mutably borrowed");
      ++box_->borrows;
    }
    ~Ref() { --box_->borrows; }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    const T& operator*() const { return box_->value; }
    const T* operator->() const { return &box_->value; }

   private:
    Box* box_;
  };

  class RefMut {
   public:
    explicit RefMut(Box* b) : box_(b) {
      if (box_->borrows != 0) fatal("value already borrowed");
      box_->borrows = -1;
    }
    ~RefMut() { box_->borrows = 0; }
    RefMut(const RefMut&) = delete;
    RefMut& operator=(const RefMut&) = delete;
    T& operator*() const { return box_->value; }
    T* operator->() const { return &box_->value; }

   private:
    Box* box_;
  };

  template <class... A>
  static Shared make(A&&... args) {
    Shared s;
    s.box_ = std::make_shared<Box>(std::forward<A>(args)...);
    return s;
  }

  Ref borrow() const { return Ref(box_.get()); }
  RefMut borrow_mut() const { return RefMut(box_.get()); }
  long use_count() const { return box_.use_count(); }
  explicit operator bool() const { return box_ != nullptr; }

 private:
  std::shared_ptr<Box> box_;
};

}  // namespace ostrafel
