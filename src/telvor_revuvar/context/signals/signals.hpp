// Governance signals: the bodies of the signal recorders, as the operation table binds them.
#pragma once

#include "runtime/decl.hpp"
#include "runtime/py.hpp"

namespace tv::signals {

py::object record_delegation(Args a);

} // namespace tv::signals
