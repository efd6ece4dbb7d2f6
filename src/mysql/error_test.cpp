/*
 * Pins down the error texts and the two classifiers built on them. Errors are mostly made through
 * MakeError, so the tests cover how it and the classifiers fit together; a few are built from bare
 * text to show that wording alone does not classify them.
 */
#include "mysql/error.h"

#include <gtest/gtest.h>

namespace kvstore::mysql {
namespace {

TEST(ErrorTest, FormatsServerAndClientErrors) {
  struct {
    unsigned code;
    const char* sqlstate;
    const char* message;
    const char* text;
  } cases[] = {
      {1406, "22001", "Data too long for column 'value' at row 1",
       "Error 1406 (22001): Data too long for column 'value' at row 1"},
      {1045, "28000", "Access denied", "Error 1045 (28000): Access denied"},
      {1105, "", "unknown", "Error 1105: unknown"},
      {1105, "", "unknown", "Error 1105: unknown"},
      {2003, "HY000", "Can't connect to server on '127.0.0.1' (111)",
       "Can't connect to server on '127.0.0.1' (111)"},
      {2013, "HY000", "Lost connection to server during query",
       "Lost connection to server during query"},
      {5014, "HY000", "Server closed statement", "Server closed statement"},
  };
  // The code is streamed into the assertion so that a failure names the case.
  for (const auto& c : cases) {
    EXPECT_EQ(MakeError(c.code, c.sqlstate, c.message).message(), c.text) << c.code;
  }
}

TEST(ErrorTest, RecognisesAServerErrorByNumber) {
  EXPECT_TRUE(IsServerError(MakeError(1050, "42S01", "Table exists"), 1050));
  EXPECT_TRUE(IsServerError(MakeError(1050, "", "Table exists"), 1050));
  // 10500 begins with the digits of 1050, so a plain prefix comparison would wrongly match here.
  EXPECT_FALSE(IsServerError(MakeError(10500, "", "other"), 1050));
  EXPECT_FALSE(IsServerError(MakeError(1061, "42000", "Duplicate key name"), 1050));
  // A client failure carries no "Error <code>" prefix, so it matches no server number.
  EXPECT_FALSE(IsServerError(Error("Lost connection to server during query"), 1050));
}

TEST(ErrorTest, OnlyAServerThatIsNotThereOrNotTakingLoginsIsUnreachable) {
  struct {
    unsigned code;
    bool unreachable;
  } cases[] = {
      {2002, true},  {2003, true},  {2006, true},  {2013, true},  {1040, true},
      {1053, true},  {1045, false}, {1044, false}, {1049, false}, {1142, false},
      {2005, false}, {2027, false}, {1406, false},
  };
  // The SQLSTATE and message are the same for all cases, so only the number can make the
  // difference. 2005 and 2027 show that being a client error is not enough.
  for (const auto& c : cases) {
    EXPECT_EQ(IsUnreachable(MakeError(c.code, "HY000", "text")), c.unreachable) << c.code;
  }
  // An error that did not come from the database, whatever its text says.
  EXPECT_FALSE(IsUnreachable(Error("Can't connect to server on '127.0.0.1' (111)")));
}

}  // namespace
}  // namespace kvstore::mysql
