// Execution recording: the bodies of the recorders, as the operation table binds them.
#pragma once

#include "decl.hpp"
#include "py.hpp"

namespace tv::recording {

py::object record_step(Args a);

} // namespace tv::recording
