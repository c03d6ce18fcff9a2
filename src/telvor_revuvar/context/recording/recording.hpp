// Execution recording: the bodies of the recorders, as the operation table binds them.
#pragma once

#include "runtime/decl.hpp"
#include "runtime/py.hpp"

namespace tv::recording {

py::object record_step(Args a);

} // namespace tv::recording
