// Channels between threads.
//
// make_channel<T>(bound) gives a Sender and a Receiver over one queue: many senders (every copy
// of a Sender counts as one), one receiver. send() waits while the queue holds `bound` messages
// and answers false, dropping the message, once the receiver is gone. try_recv() answers a
// message, Empty, or Disconnected: empty and every sender gone, decided under the same lock as
// the queue, so Disconnected proves that nothing more can arrive. Dropping the Receiver destroys
// the queued messages (and whatever reply senders they carry) and wakes the waiting senders.
//
// make_oneshot<T>() gives a channel for a single reply: the sender is used up by send(), and the
// receiver answers Disconnected once the sender is gone without sending.
//
// Messages are destroyed outside the channel's lock, so a message may own the ends of other
// channels.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ostrafel {

enum class RecvError { Empty, Disconnected };

namespace channel_detail {

template <class T>
struct Queue {
  explicit Queue(std::size_t b) : bound(b == 0 ? 1 : b) {}
  std::mutex mutex;
  std::condition_variable readable;  // a message arrived, or the last sender left
  std::condition_variable writable;  // room freed, or the receiver left
  std::deque<T> messages;
  const std::size_t bound;
  std::size_t senders = 1;
  bool receiver = true;
};

template <class T>
struct Slot {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<T> value;
  bool sender = true;
  bool receiver = true;
};

}  // namespace channel_detail

template <class T>
struct Channel;
template <class T>
Channel<T> make_channel(std::size_t bound = std::numeric_limits<std::size_t>::max());
template <class T>
struct Oneshot;
template <class T>
Oneshot<T> make_oneshot();

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : queue_(other.queue_) {
    if (queue_) {
      std::lock_guard lock(queue_->mutex);
      ++queue_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(queue_, other.queue_);
    return *this;
  }
  ~Sender() { release(); }

  // Waits while the queue is full. False (the message dropped) when the receiver is gone.
  bool send(T value) {
    if (!queue_) return false;
    {
      std::unique_lock lock(queue_->mutex);
      queue_->writable.wait(
          lock, [&] { return !queue_->receiver || queue_->messages.size() < queue_->bound; });
      if (queue_->receiver) {
        queue_->messages.push_back(std::move(value));
        lock.unlock();
        queue_->readable.notify_one();
        return true;
      }
    }
    return false;  // `value` is destroyed here, outside the lock
  }

  // True while the receiver exists.
  bool connected() const {
    if (!queue_) return false;
    std::lock_guard lock(queue_->mutex);
    return queue_->receiver;
  }

 private:
  template <class U>
  friend Channel<U> make_channel(std::size_t);
  explicit Sender(std::shared_ptr<channel_detail::Queue<T>> q) : queue_(std::move(q)) {}

  void release() {
    if (!queue_) return;
    bool last;
    {
      std::lock_guard lock(queue_->mutex);
      last = --queue_->senders == 0;
    }
    if (last) queue_->readable.notify_all();
    queue_.reset();
  }

  std::shared_ptr<channel_detail::Queue<T>> queue_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  std::expected<T, RecvError> try_recv() {
    if (!queue_) return std::unexpected(RecvError::Disconnected);
    std::unique_lock lock(queue_->mutex);
    return take(lock);
  }

  // Blocks until a message arrives or every sender is gone.
  std::expected<T, RecvError> recv() {
    if (!queue_) return std::unexpected(RecvError::Disconnected);
    std::unique_lock lock(queue_->mutex);
    queue_->readable.wait(lock, [&] { return !queue_->messages.empty() || queue_->senders == 0; });
    return take(lock);
  }

  // The number of messages waiting.
  std::size_t size() const {
    if (!queue_) return 0;
    std::lock_guard lock(queue_->mutex);
    return queue_->messages.size();
  }

 private:
  template <class U>
  friend Channel<U> make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<channel_detail::Queue<T>> q) : queue_(std::move(q)) {}

  std::expected<T, RecvError> take(std::unique_lock<std::mutex>& lock) {
    if (queue_->messages.empty()) {
      return std::unexpected(queue_->senders == 0 ? RecvError::Disconnected : RecvError::Empty);
    }
    T value = std::move(queue_->messages.front());
    queue_->messages.pop_front();
    lock.unlock();
    queue_->writable.notify_one();
    return value;
  }

  void release() {
    if (!queue_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(queue_->mutex);
      queue_->receiver = false;
      dropped.swap(queue_->messages);
    }
    queue_->writable.notify_all();
    queue_.reset();
  }

  std::shared_ptr<channel_detail::Queue<T>> queue_;
};

template <class T>
struct Channel {
  Sender<T> sender;
  Receiver<T> receiver;
};

template <class T>
Channel<T> make_channel(std::size_t bound) {
  auto queue = std::make_shared<channel_detail::Queue<T>>(bound);
  return Channel<T>{Sender<T>(queue), Receiver<T>(queue)};
}

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&& other) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      release();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { release(); }

  // False (the value dropped) when the receiver is gone or the sender was used up.
  bool send(T value) && {
    if (!slot_) return false;
    auto slot = std::move(slot_);
    {
      std::unique_lock lock(slot->mutex);
      slot->sender = false;
      if (slot->receiver) {
        slot->value.emplace(std::move(value));
        lock.unlock();
        slot->changed.notify_all();
        return true;
      }
    }
    return false;
  }

 private:
  template <class U>
  friend Oneshot<U> make_oneshot();
  explicit OneshotSender(std::shared_ptr<channel_detail::Slot<T>> s) : slot_(std::move(s)) {}

  void release() {
    if (!slot_) return;
    {
      std::lock_guard lock(slot_->mutex);
      slot_->sender = false;
    }
    slot_->changed.notify_all();
    slot_.reset();
  }

  std::shared_ptr<channel_detail::Slot<T>> slot_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&& other) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { release(); }

  std::expected<T, RecvError> try_recv() {
    if (!slot_) return std::unexpected(RecvError::Disconnected);
    std::lock_guard lock(slot_->mutex);
    return take();
  }

  // Blocks until the value arrives or the sender is gone.
  std::expected<T, RecvError> recv() {
    if (!slot_) return std::unexpected(RecvError::Disconnected);
    std::unique_lock lock(slot_->mutex);
    slot_->changed.wait(lock, [&] { return slot_->value.has_value() || !slot_->sender; });
    return take();
  }

 private:
  template <class U>
  friend Oneshot<U> make_oneshot();
  explicit OneshotReceiver(std::shared_ptr<channel_detail::Slot<T>> s) : slot_(std::move(s)) {}

  std::expected<T, RecvError> take() {
    if (slot_->value) {
      T value = std::move(*slot_->value);
      slot_->value.reset();
      return value;
    }
    return std::unexpected(slot_->sender ? RecvError::Empty : RecvError::Disconnected);
  }

  void release() {
    if (!slot_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(slot_->mutex);
      slot_->receiver = false;
      dropped.swap(slot_->value);
    }
    slot_.reset();
  }

  std::shared_ptr<channel_detail::Slot<T>> slot_;
};

template <class T>
struct Oneshot {
  OneshotSender<T> sender;
  OneshotReceiver<T> receiver;
};

template <class T>
Oneshot<T> make_oneshot() {
  auto slot = std::make_shared<channel_detail::Slot<T>>();
  return Oneshot<T>{OneshotSender<T>(slot), OneshotReceiver<T>(slot)};
}

}  // namespace ostrafel
