// Zero bytes in values: a statement is handed to the database client as a C
// string, so a literal must never carry one.

#include <gtest/gtest.h>

#include <string>

#include "db/DBTypes.h"

namespace {

using namespace DBTypes;

TEST(DBTypesZeroBytes, LiteralsDropZeroBytes) {
  using namespace std::string_literals;
  const std::string Value = "a\0b'c\\\0"s;
  EXPECT_EQ(FormatDBString(Value, ProcessDBDetails(dbtSQLite)), "ab''c\\");
  EXPECT_EQ(FormatDBString(Value, ProcessDBDetails(dbtMySQL)), "ab''c\\\\");
  EXPECT_EQ(FormatDBString(Value, ProcessDBDetails(dbtMySQL), true), "ab'c\\\\");
  EXPECT_EQ(FilterDBString(Value), "ab''c\\");
  EXPECT_EQ(GetFieldTypeValue("\0x\0"s, ftString, ProcessDBDetails(dbtSQLite)), "'x'");
}

}  // namespace
