// Works out which fragment of each original input text a redaction marker stands for, by walking
// the controlplane's redacted copy against the original, and installs the redaction function.
#include <algorithm>
#include <vector>

#include "human_io/human_io.hpp"
#include "runtime/context_state.hpp"

namespace tv::human_io {

namespace {

// One capture group, so re.split keeps each marker as an element of its own.
constexpr const char* kMarkerPattern = R"re((\[REDACTED:\w+\]))re";

struct Replacement {
    Py_ssize_t length; // of the fragment, in code points
    py::object pair;   // (fragment, marker)
};

bool is_text(PyObject* o) {
    return PyUnicode_Check(o);
}

Py_ssize_t text_length(PyObject* o) {
    return is_text(o) ? PyUnicode_GET_LENGTH(o) : 0;
}

bool is_marker(PyObject* part) {
    if (!is_text(part)) return false;
    Py_ssize_t r = PyUnicode_Tailmatch(part, TV_NAME("[REDACTED:").ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Index of `needle` in `haystack` at or after `from`, or -1.
Py_ssize_t find_from(PyObject* haystack, PyObject* needle, Py_ssize_t from) {
    Py_ssize_t idx = PyUnicode_Find(haystack, needle, from, PY_SSIZE_T_MAX, 1);
    if (idx == -2) throw py::error_already_set();
    return idx;
}

void add_pair(std::vector<Replacement>& out, PyObject* orig, Py_ssize_t from, Py_ssize_t to,
              PyObject* marker) {
    if (to <= from) return; // an empty fragment stands for nothing
    PyObject* fragment = PyUnicode_Substring(orig, from, to);
    if (!fragment) throw py::error_already_set();
    PyObject* pair = PyTuple_Pack(2, fragment, marker);
    Py_DECREF(fragment);
    if (!pair) throw py::error_already_set();
    out.push_back({to - from, py::reinterpret_steal<py::object>(pair)});
}

// `parts` alternates text between markers and markers; a cursor into `orig` steps over each
// literal it finds, and a marker takes what lies between the cursor and the next literal.
void collect_pairs(py::list parts, PyObject* orig, std::vector<Replacement>& out) {
    const Py_ssize_t n = PyList_GET_SIZE(parts.ptr());
    std::vector<py::object> part(static_cast<std::size_t>(n));
    std::vector<PyObject*> next_literal(static_cast<std::size_t>(n), nullptr);
    std::vector<bool> marker(static_cast<std::size_t>(n), false);
    PyObject* following = nullptr;
    for (Py_ssize_t i = n - 1; i >= 0; --i) {
        const auto k = static_cast<std::size_t>(i);
        part[k] = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(parts.ptr(), i));
        marker[k] = is_marker(part[k].ptr());
        next_literal[k] = following;
        if (!marker[k] && text_length(part[k].ptr()) > 0) following = part[k].ptr();
    }

    const Py_ssize_t end = PyUnicode_GET_LENGTH(orig);
    Py_ssize_t pos = 0;
    for (std::size_t k = 0; k < part.size(); ++k) {
        PyObject* p = part[k].ptr();
        if (marker[k]) {
            if (next_literal[k]) {
                Py_ssize_t idx = find_from(orig, next_literal[k], pos);
                if (idx < 0) continue; // the literal was changed too: nothing to pin down
                add_pair(out, orig, pos, idx, p);
                pos = idx;
            } else {
                add_pair(out, orig, pos, end, p);
                pos = end;
            }
        } else if (text_length(p) > 0) {
            Py_ssize_t idx = find_from(orig, p, pos);
            if (idx >= 0) pos = idx + PyUnicode_GET_LENGTH(p);
        }
    }
}

} // namespace

// Arguments: self, original_inputs, redacted_inputs.
py::object setup_content_redaction(Args a) {
    py::handle self = a[0], original = a[1], redacted = a[2];
    if (!truthy(original)) return py::none();

    py::object split = get(import_module(TV_NAME("re")), TV_NAME("split"));
    py::str pattern(kMarkerPattern);
    std::vector<Replacement> found;
    PyObject *key, *value;
    Py_ssize_t it = 0;
    while (PyDict_Next(redacted.ptr(), &it, &key, &value)) {
        auto redd = py::reinterpret_borrow<py::object>(value);
        PyObject* o = PyDict_GetItemWithError(original.ptr(), key);
        if (!o) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue; // a key only the redacted copy has
        }
        auto orig = py::reinterpret_borrow<py::object>(o);
        if (!is_text(orig.ptr()) || !is_text(redd.ptr()) || equals(orig, redd)) continue;
        collect_pairs(py::list(split(pattern, redd)), orig.ptr(), found);
    }
    if (found.empty()) return py::none();

    // Longest fragment first, so a fragment that contains another is replaced whole.
    std::stable_sort(found.begin(), found.end(), [](const Replacement& x, const Replacement& y) {
        return x.length > y.length;
    });
    py::tuple pairs(found.size());
    for (std::size_t i = 0; i < found.size(); ++i)
        PyTuple_SET_ITEM(pairs.ptr(), static_cast<Py_ssize_t>(i), found[i].pair.release().ptr());
    put(self, TV_NAME("_content_redact_fn"), make_redaction_function(std::move(pairs)));
    return py::none();
}

} // namespace tv::human_io
