// The explicit asynchronous governance check that agents await.
#pragma once

#include "coro.hpp"
#include "decl.hpp"

namespace tv::governance {

Task check_governance(Mode mode, Args a);

} // namespace tv::governance
