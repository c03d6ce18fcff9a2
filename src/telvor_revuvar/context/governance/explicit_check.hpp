// The explicit asynchronous governance check that agents await.
#pragma once

#include "runtime/coro.hpp"
#include "runtime/decl.hpp"

namespace tv::governance {

Task check_governance(Mode mode, Args a);

} // namespace tv::governance
