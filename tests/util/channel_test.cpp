/*
 * Checks the many-sender channel and the oneshot through their public calls only. The channel must
 * keep send order, report Disconnected only once its queue is drained and no live sender remains,
 * and count every copy of a Sender but no moved-from one. Dropping the receiver must destroy
 * queued messages and make sends fail, and a bounded channel must hold senders at the bound. A
 * oneshot yields its value once, then Disconnected.
 */
#include "util/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/watchdog.hpp"

namespace ostrafel {
namespace {

using test::Watchdog;

TEST(Channel, DeliversInOrderThenReportsDisconnectedOnlyWhenEmpty) {
  auto [tx, rx] = make_channel<int>();
  // A fresh channel with its sender alive reports Empty, not Disconnected.
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(i));
  { auto gone = std::move(tx); }
  // The sender is already gone, yet all three queued values still come out, in send order.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rx.try_recv(), i);
  // Disconnected appears only after the queue is drained, and a blocking recv returns it at once
  // instead of waiting.
  EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
}

TEST(Channel, EveryCopyOfTheSenderCountsAndAMovedFromOneDoesNot) {
  struct Case {
    const char* name;
    int copies_dropped;  // of two copies beside the original
    bool drop_original;
    RecvError expected;
  };
  // Trace of "every sender gone": both copies are reset and the original is moved into a scoped
  // local, so no sender is left and the result is Disconnected; any one survivor gives Empty.
  const Case cases[] = {
      {"all alive", 0, false, RecvError::Empty},
      {"original gone, copies alive", 0, true, RecvError::Empty},
      {"one copy left", 1, true, RecvError::Empty},
      {"every sender gone", 2, true, RecvError::Disconnected},
      {"copies gone, original alive", 2, false, RecvError::Empty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ch = make_channel<int>();
    std::vector<std::unique_ptr<Sender<int>>> senders;
    senders.push_back(std::make_unique<Sender<int>>(ch.sender));
    // The second copy is made from the first copy, not the original, so copies of copies must
    // count as well.
    senders.push_back(std::make_unique<Sender<int>>(*senders[0]));
    // A moved-from sender is not a sender: moving must not add or remove one.
    Sender<int> moved = std::move(ch.sender);
    // Moving back leaves ch.sender live, so drop_original below still drops a real sender; the
    // moved-from `moved` must not count.
    ch.sender = std::move(moved);
    // Resets the first copies_dropped of the two heap-held copies.
    for (int i = 0; i < c.copies_dropped; ++i) senders[i].reset();
    if (c.drop_original) {
      // The local dies at the closing brace, leaving ch.sender moved-from.
      auto gone = std::move(ch.sender);
    }
    EXPECT_EQ(ch.receiver.try_recv().error(), c.expected);
  }
}

TEST(Channel, DroppingTheReceiverDestroysQueuedMessagesAndTheirReplySenders) {
  // The payload lets a weak_ptr observe destruction, and the reply sender shows that a message's
  // own members are torn down with it.
  struct Message {
    std::shared_ptr<int> payload;
    OneshotSender<int> reply;
  };
  auto [tx, rx] = make_channel<Message>();
  auto payload = std::make_shared<int>(7);
  std::weak_ptr<int> watch = payload;
  auto [reply_tx, reply_rx] = make_oneshot<int>();
  ASSERT_TRUE(tx.send(Message{std::move(payload), std::move(reply_tx)}));
  EXPECT_TRUE(tx.connected());
  { auto gone = std::move(rx); }
  // Dropping the receiver destroyed the still-queued message, not merely disconnected it.
  EXPECT_TRUE(watch.expired());
  // The reply sender inside that message went with it, so its oneshot sees Disconnected.
  EXPECT_EQ(reply_rx.try_recv().error(), RecvError::Disconnected);
  EXPECT_FALSE(tx.connected());

  auto late = std::make_shared<int>(8);
  std::weak_ptr<int> late_watch = late;
  // A send after the receiver is gone returns false, and the next line checks that the rejected
  // message is destroyed, not kept.
  EXPECT_FALSE(tx.send(Message{std::move(late), make_oneshot<int>().sender}));
  EXPECT_TRUE(late_watch.expired());
}

TEST(Channel, ABlockingReceiveWakesForAMessageAndForTheLastSenderLeaving) {
  Watchdog dog("blocking receive");
  auto [tx, rx] = make_channel<std::string>();
  // The thread owns the only sender; when its lambda ends the sender goes, and that must wake the
  // third recv.
  std::thread sender([tx = std::move(tx)]() mutable {
    tx.send("first");
    tx.send("second");
  });
  EXPECT_EQ(rx.recv(), "first");
  EXPECT_EQ(rx.recv(), "second");
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
  sender.join();
}

TEST(Channel, ASenderAtTheBoundWaitsForRoomAndNothingIsLostOrReordered) {
  Watchdog dog("bounded send");
  constexpr std::size_t bound = 8;
  constexpr int per_sender = 5000;
  constexpr int senders = 4;
  // Bound 8 with 4 threads of 5000 sends each keeps senders blocked most of the time.
  auto [tx, rx] = make_channel<std::pair<int, int>>(bound);
  std::atomic<int> sent{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    // Each thread gets its own copy; the original is dropped below, so Disconnected comes only
    // when all four threads finish.
    threads.emplace_back([s, &sent, tx = tx]() mutable {
      for (int i = 0; i < per_sender; ++i) {
        ASSERT_TRUE(tx.send({s, i}));
        sent.fetch_add(1);
      }
    });
  }
  { auto gone = std::move(tx); }
  // Messages from different senders may interleave, but each sender's indices must arrive as 0, 1,
  // 2, and so on.
  std::vector<int> next(senders, 0);
  int received = 0;
  std::size_t largest = 0;
  for (;;) {
    auto message = rx.recv();
    if (!message) {
      EXPECT_EQ(message.error(), RecvError::Disconnected);
      break;
    }
    ++received;
    // Every send that returned put its message in the queue, so at most `bound` are ahead.
    EXPECT_LE(sent.load() - received, static_cast<int>(bound));
    largest = std::max(largest, rx.size());
    auto [s, i] = *message;
    EXPECT_EQ(i, next[s]);
    next[s] = i + 1;
  }
  for (auto& t : threads) t.join();
  // 4 × 5000 = 20000, so nothing was lost.
  EXPECT_EQ(received, senders * per_sender);
  EXPECT_LE(largest, bound);
}

TEST(Channel, ASenderWaitingAtTheBoundGivesUpWhenTheReceiverGoes) {
  Watchdog dog("sender released by receiver drop");
  // Bound 1: the first send fills the queue, so the thread's send of 2 has to wait.
  auto ch = make_channel<int>(1);
  ASSERT_TRUE(ch.sender.send(1));
  // Starts true so that only a send that really returned false passes.
  std::atomic<bool> answer{true};
  std::thread sender([&answer, tx = ch.sender]() mutable { answer = tx.send(2); });
  // Whether the thread already waits or not, dropping the receiver must release it.
  { auto gone = std::move(ch.receiver); }
  sender.join();
  EXPECT_FALSE(answer.load());
}

// The race that matters to a poller: a sender sends its last message and leaves while the
// receiver polls. Disconnected must never be seen before that message was taken.
TEST(Channel, DisconnectedProvesEveryMessageWasReceived) {
  Watchdog dog("poll until disconnected");
  // Repeated rounds give the last-send/last-drop race many chances to show.
  for (int round = 0; round < 200; ++round) {
    auto [tx, rx] = make_channel<int>();
    std::vector<std::thread> threads;
    for (int s = 0; s < 3; ++s) {
      // Three copies each send one value and then drop with the lambda.
      threads.emplace_back([tx = tx]() mutable { tx.send(1); });
    }
    { auto gone = std::move(tx); }
    int received = 0;
    for (;;) {
      auto message = rx.try_recv();
      if (message) {
        ++received;
      } else if (message.error() == RecvError::Disconnected) {
        break;
      } else {
        // Empty means a sender may still be alive, so keep polling.
        std::this_thread::yield();
      }
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(received, 3) << "round " << round;
  }
}

TEST(Oneshot, AnswersTheValueOnceOrDisconnected) {
  struct Case {
    const char* name;
    bool send;
    bool drop_sender;
    std::expected<int, RecvError> first;
    std::expected<int, RecvError> second;
  };
  // Trace of "sent": the first try_recv takes 5 and the consumed sender is gone, so the second
  // gives Disconnected. For "pending", both calls give Empty, so try_recv removes nothing.
  const Case cases[] = {
      {"sent", true, false, 5, std::unexpected(RecvError::Disconnected)},
      {"pending", false, false, std::unexpected(RecvError::Empty),
       std::unexpected(RecvError::Empty)},
      {"sender dropped", false, true, std::unexpected(RecvError::Disconnected),
       std::unexpected(RecvError::Disconnected)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_oneshot<int>();
    if (c.send) {
      // send is called on an rvalue, so the sender is consumed by sending.
      EXPECT_TRUE(std::move(tx).send(5));
    }
    if (c.drop_sender) {
      auto gone = std::move(tx);
    }
    EXPECT_EQ(rx.try_recv(), c.first);
    EXPECT_EQ(rx.try_recv(), c.second);
  }
}

TEST(Oneshot, SendingToADroppedReceiverFailsAndDropsTheValue) {
  auto [tx, rx] = make_oneshot<std::shared_ptr<int>>();
  { auto gone = std::move(rx); }
  auto value = std::make_shared<int>(1);
  std::weak_ptr<int> watch = value;
  // Sending to a dropped receiver returns false and destroys the value instead of holding it.
  EXPECT_FALSE(std::move(tx).send(std::move(value)));
  EXPECT_TRUE(watch.expired());
}

TEST(Oneshot, ABlockingReceiveWakesForTheReplyOrTheSenderGoing) {
  Watchdog dog("oneshot receive");
  for (bool reply : {true, false}) {
    SCOPED_TRACE(reply ? "reply" : "no reply");
    auto [tx, rx] = make_oneshot<int>();
    std::thread answerer([reply, tx = std::move(tx)]() mutable {
      // With no reply, the thread only drops tx when it ends, and that must release rx.recv().
      if (reply) std::move(tx).send(42);
    });
    auto got = rx.recv();
    if (reply) {
      EXPECT_EQ(got, 42);
    } else {
      EXPECT_EQ(got.error(), RecvError::Disconnected);
    }
    answerer.join();
  }
}

}  // namespace
}  // namespace ostrafel
