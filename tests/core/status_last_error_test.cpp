// Status texts and the per-thread last error.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <thread>

#include "core/last_error.h"
#include "quorvel/quorvel.h"

namespace {

// A status code paired with the exact text `qvl_status_message` must return for it.
struct StatusText {
  int32_t status;
  const char* text;
};

// Every defined status has its own text. Values outside the defined set, such as 6, -1 and the two
// `int` extremes, give "unknown status", and no status ever gives null.
TEST(StatusMessage, GivesTheTextOfEveryStatus) {
  const StatusText cases[] = {
      {QVL_STATUS_OK, "ok"},
      {QVL_STATUS_INVALID_ARGUMENT, "invalid argument"},
      {QVL_STATUS_UNSUPPORTED, "unsupported"},
      {QVL_STATUS_BACKEND_UNAVAILABLE, "backend unavailable"},
      {QVL_STATUS_RUNTIME_ERROR, "runtime error"},
      {QVL_STATUS_CANCELLED, "cancelled"},
      {6, "unknown status"},
      {-1, "unknown status"},
      {INT_MAX, "unknown status"},
      {INT_MIN, "unknown status"},
  };
  for (const StatusText& c : cases) {
    SCOPED_TRACE(c.status);
    const char* text = qvl_status_message(c.status);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, c.text);
  }
}

TEST(StatusMessage, TextsAreStaticAndLeaveTheLastErrorAlone) {
  quorvel::set_last_error("earlier failure");
  // The same pointer on a second call shows the text is not rebuilt per call, and the last error
  // set just before must survive both calls.
  const char* first = qvl_status_message(QVL_STATUS_RUNTIME_ERROR);
  EXPECT_EQ(qvl_status_message(QVL_STATUS_RUNTIME_ERROR), first);
  EXPECT_STREQ(qvl_last_error_message(), "earlier failure");
  // Cleared so that later tests on this thread start with an empty last error.
  quorvel::clear_last_error();
}

// Runs `body` on a thread of its own and waits for it.
template <typename Body>
void on_new_thread(Body body) {
  // Joined before returning, so the references the body captures stay valid for its whole run.
  std::thread thread(body);
  thread.join();
}

TEST(LastError, IsEmptyAndNotNullOnAFreshThread) {
  const char* seen = nullptr;
  std::string text = "not read";
  // The text is copied inside the thread, while that thread's error storage still exists. After
  // the join, `seen` is only compared with null, and the "not read" sentinel would show a skipped
  // copy.
  on_new_thread([&] {
    seen = qvl_last_error_message();
    if (seen != nullptr) {
      text = seen;
    }
  });
  EXPECT_NE(seen, nullptr);
  EXPECT_EQ(text, "");
}

TEST(LastError, SetReplacesAndClearEmpties) {
  quorvel::set_last_error("first");
  EXPECT_STREQ(qvl_last_error_message(), "first");
  // The second text is longer than the first, so the replacement must also work when the stored
  // text grows.
  quorvel::set_last_error("second, longer than the first text");
  EXPECT_STREQ(qvl_last_error_message(), "second, longer than the first text");
  quorvel::clear_last_error();
  ASSERT_NE(qvl_last_error_message(), nullptr);
  EXPECT_STREQ(qvl_last_error_message(), "");
}

// The worker starts with an empty last error despite the main thread's failure, and its own
// `set_last_error` must not reach the main thread.
TEST(LastError, IsIsolatedBetweenThreads) {
  quorvel::set_last_error("main thread failure");
  std::string other_saw;
  std::string other_kept;
  on_new_thread([&] {
    other_saw = qvl_last_error_message();
    quorvel::set_last_error("worker failure");
    other_kept = qvl_last_error_message();
  });
  EXPECT_EQ(other_saw, "");
  EXPECT_EQ(other_kept, "worker failure");
  EXPECT_STREQ(qvl_last_error_message(), "main thread failure");
  quorvel::clear_last_error();
}

}  // namespace
