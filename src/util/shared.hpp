// Shared<T>: a single-thread, reference-counted handle with a borrow guard, for the few objects
// several owners use on the main thread (text system, texture manager). A second mutable borrow
// while one is live is a broken invariant and ends the program instead of corrupting state.
#pragma once
#include <memory>
#include <utility>

#include "util/borrow.hpp"
#include "util/error.hpp"

namespace ostrafel {

template <class T>
class Shared {
  struct Box {
    template <class... A>
    explicit Box(A&&... a) : value(std::forward<A>(a)...) {}
    T value;
    BorrowFlag borrows;
  };

 public:
  class Ref {
   public:
    explicit Ref(Box* b) : box_(b), borrow_(take(b)) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    const T& operator*() const { return box_->value; }
    const T* operator->() const { return &box_->value; }

   private:
    static BorrowFlag& take(Box* b) {
      if (!b->borrows.try_share()) fatal("value already mutably borrowed");
      return b->borrows;
    }
    Box* box_;
    Borrow<false> borrow_;
  };

  class RefMut {
   public:
    explicit RefMut(Box* b) : box_(b), borrow_(take(b)) {}
    RefMut(const RefMut&) = delete;
    RefMut& operator=(const RefMut&) = delete;
    T& operator*() const { return box_->value; }
    T* operator->() const { return &box_->value; }

   private:
    static BorrowFlag& take(Box* b) {
      if (!b->borrows.try_exclusive()) fatal("value already borrowed");
      return b->borrows;
    }
    Box* box_;
    Borrow<true> borrow_;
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
