// GoogleTest's ASSERT_* macros return from the function, which a coroutine
// cannot do; these end the coroutine instead.
#pragma once

#include <gtest/gtest.h>

#define CO_ASSERT_TRUE(cond)                         \
  do {                                               \
    if (!(cond)) {                                   \
      ADD_FAILURE() << "Expected true: " #cond;      \
      co_return;                                     \
    }                                                \
  } while (0)
