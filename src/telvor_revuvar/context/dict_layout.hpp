// Two fast paths over the interpreter's dict layout, each checked against the running
// interpreter before it is used and left for the public calls whenever a check fails.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "py.hpp"

namespace tv {

// `dict[key]` as a borrowed reference, nullptr when absent (an error is thrown, never left set).
// A hint remembers where `key` stood in the last dict it was read from, so a key that stands at
// the same place in every run context's state is found without hashing or probing.
PyObject* dict_lookup(PyObject* dict, PyObject* key);

// A new dict with `tmpl`'s keys in order and `values[i]` for key i (nullptr keeps the template's
// value). `tmpl` must be an exact dict of text keys built by insertion, with no deletion. The
// copy is filled in place before anyone else can see it.
py::dict fill_template(PyObject* tmpl, std::initializer_list<PyObject*> values);

// Whether the layout checks passed in this interpreter (for tests and the benchmark).
bool dict_layout_known();

} // namespace tv
