// Two fast paths over the interpreter's dict layout, each checked against the running
// interpreter before it is used and left for the public calls whenever a check fails.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "py.hpp"

namespace tv {

// `dict[key]` as a borrowed reference, nullptr when absent (an error is thrown, never left set).
// An exact text key in a table of text keys is found by probing the table directly, with the
// hash the text keeps, after a try at the entry where the key stood when last found: a hit or a
// miss costs a few reads instead of the generic lookup.
PyObject* dict_lookup(PyObject* dict, PyObject* key);

// A new dict with `tmpl`'s keys in order and `values[i]` for key i (nullptr keeps the template's
// value). `tmpl` must be an exact dict of text keys built by insertion, with no deletion. The
// template's table is copied with the new values put in as it is copied, before anyone else can
// see the dict.
py::dict fill_template(PyObject* tmpl, std::initializer_list<PyObject*> values);
py::dict fill_template(PyObject* tmpl, PyObject* const* values, std::size_t count);

// Whether the layout checks passed in this interpreter (for tests and the benchmark).
bool dict_layout_known();

} // namespace tv
