/*
 * Unwraps a result inside a coroutine, or ends the coroutine with the result's error moved into
 * std::unexpected.
 */
#pragma once
// QV_TRY and QV_TRY_VOID for coroutines, which must co_return.

#include "base/error.hpp"

// Expands to several statements so that `decl` stays in scope; it cannot be the body of an
// unbraced if.
#define QV_CO_TRY_IMPL_(tmp, decl, expr)                         \
    auto tmp = (expr);                                           \
    if (!tmp) co_return std::unexpected(std::move(tmp).error()); \
    decl = std::move(*tmp)
#define QV_CO_TRY(decl, expr) QV_CO_TRY_IMPL_(QV_CAT(qv_co_try_, __LINE__), decl, expr)
#define QV_CO_TRY_VOID(expr)                                            \
    do {                                                                \
        if (auto qv_co_try_v_ = (expr); !qv_co_try_v_)                  \
            co_return std::unexpected(std::move(qv_co_try_v_).error()); \
    } while (0)
