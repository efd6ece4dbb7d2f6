/*
 * Feeds Classify a table of flag combinations and compares each fate with the expected one.
 */
#include "rekey/classify.h"

#include <gtest/gtest.h>

namespace kvstore::rekey {
namespace {

// Every combination: only a text that decrypts under both keys looks at the recorded progress.
TEST(ClassifyTest, OnlyATextUnderBothKeysFollowsTheRecord) {
  // The cases come in pairs that differ only in the part; the fate changes within the last pair
  // alone. Empty values are listed with neither key fitting.
  const struct {
    bool empty, under_old, under_new;
    Part part;
    RowFate fate;
  } cases[] = {
      {true, false, false, Part::kPending, RowFate::kEmpty},
      {true, false, false, Part::kDone, RowFate::kEmpty},
      {false, true, false, Part::kPending, RowFate::kRekey},
      {false, true, false, Part::kDone, RowFate::kRekey},
      {false, false, true, Part::kPending, RowFate::kDone},
      {false, false, true, Part::kDone, RowFate::kDone},
      {false, false, false, Part::kPending, RowFate::kNeither},
      {false, false, false, Part::kDone, RowFate::kNeither},
      {false, true, true, Part::kPending, RowFate::kRekey},
      {false, true, true, Part::kDone, RowFate::kDone},
  };
  for (const auto& c : cases) {
    // All cases share one expectation, so the trace tells which failed: empty, old, new and done
    // flags, in that order.
    SCOPED_TRACE(testing::Message()
                 << c.empty << c.under_old << c.under_new << (c.part == Part::kDone));
    EXPECT_EQ(Classify(c.empty, c.under_old, c.under_new, c.part), c.fate);
  }
}

}  // namespace
}  // namespace kvstore::rekey
