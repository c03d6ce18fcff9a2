// Sends to the controlplane client with keywords under fixed names.
// Relies on: class_method_of (instance_attrs.hpp) for the client's method in Mode::Sync.
// Falls back to: PyObject_VectorcallMethod, the generic method lookup, when it does not answer.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "runtime/coro.hpp"
#include "runtime/py.hpp"

namespace tv {

// The keywords of one send: values under the fixed names of a TV_KWNAMES tuple, in its order.
// Build one into a local and move it into send_twin, so that no value is held across an await.
class SendKeywords {
  public:
    static constexpr std::size_t kMax = 12;
    SendKeywords(PyObject* kwnames, std::initializer_list<py::handle> values);
    SendKeywords(SendKeywords&& other) noexcept : kwnames_(other.kwnames_), n_(other.n_) {
        for (std::size_t i = 0; i < n_; ++i)
            values_[i] = other.values_[i];
        other.n_ = 0;
    }
    SendKeywords(const SendKeywords&) = delete;
    SendKeywords& operator=(const SendKeywords&) = delete;
    SendKeywords& operator=(SendKeywords&&) = delete;
    ~SendKeywords() { clear(); }

    PyObject* names() const { return kwnames_; }
    std::size_t size() const { return n_; }
    PyObject* const* values() const { return values_; }
    // Lets go of the values.
    void clear() {
        for (std::size_t i = 0; i < n_; ++i)
            Py_DECREF(values_[i]);
        n_ = 0;
    }

  private:
    PyObject* kwnames_;
    PyObject* values_[kMax]; // owned: the first n_
    std::size_t n_;
};

// `client.<name>(**keywords)` for the values under the fixed names of a TV_KWNAMES tuple, one
// value a name, borrowed for the call: one vectorcall, no keyword dict and no bound method.
py::object call_with_keywords(py::handle client, py::handle name, PyObject* kwnames,
                              PyObject* const* values);

// `client.<name>_sync(**keywords)` in Mode::Sync, as one vectorcall with no keyword dict built
// and taken apart again and no bound method; `client.<name>(**keywords)` awaited in Mode::Async,
// through call_twin. Either way the keywords are let go of before this returns.
PyAwait send_twin(Mode mode, py::object client, TwinNames names, SendKeywords keywords);

} // namespace tv
