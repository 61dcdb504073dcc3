/*
 * Checks TSafeObject's handle registry. Each object receives a handle, and Lookup and LookupAs
 * give the object back while it lives and null once it is destroyed, answering from the registry
 * without reading freed memory. LookupAs also refuses a handle whose object is not of the asked
 * class, while a derived object answers to its base. Concurrent tests check that handles increase
 * within a thread, are never repeated across threads, and that lookups stay right while other
 * objects come and go.
 */
#include "engine/lib/safe_object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace vorlek {
namespace {

class TStatementLike : public TSafeObject {
 public:
  int payload = 7;
};

class TCursorLike : public TSafeObject {
 public:
  std::vector<int> rows{1, 2, 3};
};

class TFilteredCursorLike : public TCursorLike {};

TEST(SafeObjectTest, LiveObjectCarriesSignatureAndAnswersToItsHandle) {
  TStatementLike statement;
  const TObjectHandle handle = statement.Handle();

  EXPECT_NE(handle, kNoObjectHandle);
  EXPECT_EQ(statement.Signature(), "GRCSVP_UQX");
  EXPECT_TRUE(statement.IsValid());
  EXPECT_TRUE(TSafeObject::IsValid(handle));
  EXPECT_EQ(TSafeObject::Lookup(handle), &statement);
  EXPECT_EQ(TSafeObject::LookupAs<TStatementLike>(handle), &statement);
  // Looking up as the base TSafeObject returns the same object as the exact class does.
  EXPECT_EQ(TSafeObject::LookupAs<TSafeObject>(handle), &statement);
}

// The handle of a destroyed object must be refused from the registry alone:
// under AddressSanitizer any read of the freed object would abort the test.
TEST(SafeObjectTest, DestroyedObjectHandleIsDeadWithoutReadingFreedMemory) {
  auto cursor = std::make_unique<TCursorLike>();
  const TObjectHandle handle = cursor->Handle();
  const std::size_t live_before = TSafeObject::LiveCount();
  cursor.reset();

  EXPECT_FALSE(TSafeObject::IsValid(handle));
  EXPECT_EQ(TSafeObject::Lookup(handle), nullptr);
  EXPECT_EQ(TSafeObject::LookupAs<TCursorLike>(handle), nullptr);
  // Destroying the object removes exactly one entry from the live count.
  EXPECT_EQ(TSafeObject::LiveCount(), live_before - 1);

  // A new object of the same class may well land at the freed address; it
  // gets a new handle and the old one stays dead.
  auto successor = std::make_unique<TCursorLike>();
  // The successor's handle is larger than the dead one, so it never repeats even at the same
  // address.
  EXPECT_GT(successor->Handle(), handle);
  EXPECT_FALSE(TSafeObject::IsValid(handle));
  EXPECT_TRUE(TSafeObject::IsValid(successor->Handle()));
}

TEST(SafeObjectTest, HandlesThatNeverNamedAnObjectAreRefused) {
  TStatementLike statement;  // makes sure the registry is not empty
  // These handles were never issued: the no-object value, one a million past a live handle, and
  // the largest value.
  const TObjectHandle never_issued[] = {
      kNoObjectHandle,
      statement.Handle() + 1000000,
      std::numeric_limits<TObjectHandle>::max(),
  };
  for (const TObjectHandle handle : never_issued) {
    SCOPED_TRACE(handle);
    EXPECT_FALSE(TSafeObject::IsValid(handle));
    EXPECT_EQ(TSafeObject::Lookup(handle), nullptr);
  }
}

TEST(SafeObjectTest, HandleOfAnotherClassIsRefusedByTheClassLookup) {
  TStatementLike statement;
  TCursorLike cursor;
  TFilteredCursorLike filtered;

  EXPECT_EQ(TSafeObject::LookupAs<TCursorLike>(statement.Handle()), nullptr);
  EXPECT_EQ(TSafeObject::LookupAs<TStatementLike>(cursor.Handle()), nullptr);
  // A base-class object is not found when asked for as its derived class.
  EXPECT_EQ(TSafeObject::LookupAs<TFilteredCursorLike>(cursor.Handle()), nullptr);
  // A derived class answers to its base's lookup.
  EXPECT_EQ(TSafeObject::LookupAs<TCursorLike>(filtered.Handle()), &filtered);
}

TEST(SafeObjectTest, HandlesAreNeverReusedAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kObjectsPerThread = 500;
  std::vector<std::vector<TObjectHandle>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < kObjectsPerThread; ++i) {
        TStatementLike statement;  // created and destroyed at once
        seen[t].push_back(statement.Handle());
        // A live object whose handle does not look up pushes kNoObjectHandle, which the check
        // after the join then catches.
        if (!TSafeObject::IsValid(statement.Handle())) seen[t].push_back(kNoObjectHandle);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::set<TObjectHandle> all;
  for (const auto& handles : seen) {
    // Sorted lists mean each thread saw its handles rise.
    EXPECT_TRUE(std::is_sorted(handles.begin(), handles.end()));
    all.insert(handles.begin(), handles.end());
  }
  EXPECT_EQ(all.count(kNoObjectHandle), 0u);
  // 2000 distinct handles from 2000 objects means no handle was repeated within or across threads.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kObjectsPerThread));
  for (const TObjectHandle handle : all) EXPECT_FALSE(TSafeObject::IsValid(handle));
}

TEST(SafeObjectTest, LookupsOfManyThreadsSeeLiveObjectsWhileOthersComeAndGo) {
  const std::size_t live_before = TSafeObject::LiveCount();
  std::vector<std::unique_ptr<TStatementLike>> statements(64);
  std::vector<std::unique_ptr<TCursorLike>> cursors(64);
  for (auto& statement : statements) statement = std::make_unique<TStatementLike>();
  for (auto& cursor : cursors) cursor = std::make_unique<TCursorLike>();
  std::atomic<bool> churning{true};
  std::atomic<int> wrong{0};
  std::vector<TObjectHandle> gone;
  std::thread churn([&] {
    for (int i = 0; i < 5000; ++i) {
      auto statement = std::make_unique<TStatementLike>();
      if (TSafeObject::LookupAs<TStatementLike>(statement->Handle()) != statement.get()) ++wrong;
      gone.push_back(statement->Handle());
    }
    churning = false;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t)
    readers.emplace_back([&, t] {
      // Each reader keeps going while the churn runs and for at least 20000 lookups. The start
      // offset t spreads the readers over different objects.
      for (std::size_t i = t; churning.load() || i < 20000; ++i) {
        const std::size_t n = i % statements.size();
        if (TSafeObject::LookupAs<TStatementLike>(statements[n]->Handle()) != statements[n].get()) ++wrong;
        // A statement's handle must never look up as a cursor.
        if (TSafeObject::LookupAs<TCursorLike>(statements[n]->Handle()) != nullptr) ++wrong;
        if (TSafeObject::LookupAs<TCursorLike>(cursors[n]->Handle()) != cursors[n].get()) ++wrong;
      }
    });
  churn.join();
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  for (const TObjectHandle handle : gone) EXPECT_FALSE(TSafeObject::IsValid(handle));
  // The churned objects left no entries behind, and only the 128 held objects remain counted.
  EXPECT_EQ(TSafeObject::LiveCount(), live_before + statements.size() + cursors.size());
  statements.clear();
  cursors.clear();
  EXPECT_EQ(TSafeObject::LiveCount(), live_before);
}

}  // namespace
}  // namespace vorlek
