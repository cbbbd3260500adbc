/*
 * Checks that the environment listing returns entries as plain "NAME=value" text and follows later
 * changes to the process environment.
 */
#include "platform/rtl/Environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace {

TEST(Environment, ListsTheProcessEntriesAsSet) {
  ::setenv("RTL_ENVIRONMENT_PROBE", "a=b c", 1);
  // The value itself holds "=" and a blank, so an entry split or cut at either would not match.
  auto Entries = rtl::ProcessEnvironment();
  EXPECT_EQ(std::count(Entries.begin(), Entries.end(), "RTL_ENVIRONMENT_PROBE=a=b c"), 1);
  ::unsetenv("RTL_ENVIRONMENT_PROBE");
  // Listed again after the removal, because Entries still holds the earlier result.
  Entries = rtl::ProcessEnvironment();
  EXPECT_EQ(std::count_if(Entries.begin(), Entries.end(),
                          [](const std::string& E) { return E.rfind("RTL_ENVIRONMENT_PROBE=", 0) == 0; }),
            0);
}

}  // namespace
