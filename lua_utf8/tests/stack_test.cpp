// Deeply nested patterns run on a thread with a small native stack, as sub-scripts may.
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "lua_fixture.hpp"

namespace lua_utf8::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kStackBytes = 4u << 20;  // sanitizer frames are several times larger
#else
constexpr std::size_t kStackBytes = 256u << 10;
#endif

struct Job {
  const char* code;
  std::string result;
};

// Runs code in a fresh LuaState on a new thread whose stack is kStackBytes and hands back the text
// that run produced. job sits on this caller's stack, and the thread may use it because
// pthread_join below waits for the thread to finish before job goes out of scope.
std::string run_on_small_stack(const char* code) {
  Job job{code, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackBytes);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        LuaState L;
        j->result = L.run(j->code);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // The thread never ran, so this marker is returned instead, and it matches no expected string.
  if (rc != 0) return "pthread_create failed";
  pthread_join(thread, nullptr);
  return job.result;
}

TEST(PatternStack, NineHundredNestedItemsOnASmallStack) {
  // Expected "900, 1, 902, 1". The 900 optional items match all 900 a's, and each of the 300
  // captures holds one 'a', so the first has length 1. find gives a start, an end and 900 position
  // captures, which is 902 values. The anchored 900 lazy items make gsub replace the whole string
  // with "x".
  EXPECT_EQ(
      run_on_small_stack(
          "local s = ('a'):rep(900) "
          "return #u.match(s, ('a?'):rep(900)), #u.match(s, ('(a)'):rep(300)), "
          "select('#', u.find(s, ('()a'):rep(900))), #u.gsub(s, ('.-'):rep(900) .. '$', 'x')"),
      "900, 1, 902, 1");
}

TEST(PatternStack, DeeperPatternsFailCleanly) {
  // 100000 items must stop with the "pattern too complex" error on this small stack rather than
  // exhaust it, for find and for gmatch alike.
  EXPECT_EQ(run_on_small_stack("return u.find('a', ('()'):rep(100000))"),
            "error: runtime error: pattern too complex");
  EXPECT_EQ(run_on_small_stack("return u.gmatch('a', ('a?'):rep(100000))"),
            "error: runtime error: pattern too complex");
}

}  // namespace
}  // namespace lua_utf8::testing
