#pragma once
// Early return for functions that give a std::expected: each macro runs an
// expression that gives a std::expected and, when it holds an error, returns
// that error from the enclosing function as std::unexpected. The enclosing
// function's error type must be constructible from the expression's.

#include <expected>
#include <utility>

// Binds `var` to the std::expected that `expr` gives; past this line it holds
// a value (read it with `*var` or `var->`).
#define VORN_TRY(var, expr) \
  auto var = (expr);        \
  if (!var) return std::unexpected(std::move(var).error())

// Runs `expr` for its error only; a value it gives is dropped.
#define VORN_CHECK(expr)                                      \
  do {                                                        \
    if (auto vorn_check_r = (expr); !vorn_check_r)            \
      return std::unexpected(std::move(vorn_check_r).error()); \
  } while (0)
