// The queue and the cancel slot shared by the reader thread and the job loop.
#include <gtest/gtest.h>

#include <thread>

#include "cancel_target.hpp"
#include "request_queue.hpp"

namespace zanrik {
namespace {

Request ping(std::string id) { return {Request::Ping{std::move(id)}}; }

TEST(RequestQueue, DeliversEveryRequestInOrderBeforeReportingTheClose) {
  RequestQueue queue;
  ASSERT_TRUE(queue.put(ping("a")));
  ASSERT_TRUE(queue.put(ping("b")));
  queue.close();
  EXPECT_EQ(queue.take(), ping("a"));
  EXPECT_EQ(queue.take(), ping("b"));
  EXPECT_EQ(queue.take(), std::nullopt);
}

TEST(RequestQueue, RefusesPutsOnceTheConsumerHasGone) {
  RequestQueue queue;
  queue.abandon();
  EXPECT_FALSE(queue.put(ping("a")));
}

TEST(RequestQueue, HandsRequestsAcrossThreadsInOrder) {
  RequestQueue queue;
  constexpr int kCount = 2000;
  std::thread producer([&] {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(queue.put(ping(std::to_string(i))));
    queue.close();
  });
  int taken = 0;
  while (std::optional<Request> request = queue.take()) {
    EXPECT_EQ(*request, ping(std::to_string(taken)));
    ++taken;
  }
  producer.join();
  EXPECT_EQ(taken, kCount);
}

TEST(CancelTarget, MatchesOnlyTheLatestTargetByExactBytes) {
  CancelTarget cancel;
  EXPECT_FALSE(cancel.matches(""));
  cancel.set("A");
  EXPECT_TRUE(cancel.matches("A"));
  cancel.set("B");
  EXPECT_FALSE(cancel.matches("A"));
  EXPECT_TRUE(cancel.matches("B"));
  EXPECT_FALSE(cancel.matches("b"));
  EXPECT_FALSE(cancel.matches("B "));
  EXPECT_TRUE(cancel.matches("B"));  // never cleared by a match
}

TEST(CancelTarget, IsReadSafelyWhileAnotherThreadReplacesIt) {
  CancelTarget cancel;
  std::thread writer([&] {
    for (int i = 0; i < 5000; ++i) cancel.set(i % 2 ? "odd" : "even-and-longer");
  });
  for (int i = 0; i < 5000; ++i) (void)cancel.matches("odd");
  writer.join();
  EXPECT_TRUE(cancel.matches("odd"));
}

}  // namespace
}  // namespace zanrik
