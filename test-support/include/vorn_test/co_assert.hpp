#pragma once
// A fatal check for test coroutines: gtest's ASSERT_* return from the
// function, which a coroutine cannot, so this records the failure and ends
// the coroutine with co_return.

#include <gtest/gtest.h>

#define CO_ASSERT(cond)                \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }
