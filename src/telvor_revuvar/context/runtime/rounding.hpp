// `round(value, ndigits)` as the interpreter rounds, without its decimal-text round trip for the
// common case.
// Relies on: no internals, only on how float.__round__ rounds (see rounding.cpp).
// Falls back to: the `round` builtin of import time.
#pragma once

#include "runtime/py.hpp"

namespace tv {

// `round(value, ndigits)` with the `round` of import time. An exact float of moderate size is
// rounded here, to the very double the interpreter returns; anything else goes to `round`.
py::object round_digits(py::handle value, int ndigits);
// The same for a float made of `value`.
py::object round_digits(double value, int ndigits);

// `round(value)`: the nearest integer, halves to even, as an int; with the `round` of import time
// for anything but an exact float.
py::object round_whole(py::handle value);

} // namespace tv
