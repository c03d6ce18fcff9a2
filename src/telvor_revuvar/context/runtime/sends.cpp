// Sends to the controlplane client with keywords under fixed names.
// Relies on: the client class's method found through class_method_of (instance_attrs.hpp: the
// 3.11 inline values, shared keys and type version tags).
// Falls back to: PyObject_VectorcallMethod, the generic method lookup, when that does not
// answer; in Mode::Async the call goes through call_twin's attribute lookup.
#include "runtime/sends.hpp"

#include <stdexcept>
#include <utility>

#include "runtime/instance_attrs.hpp"

namespace tv {

void SendKeywords::throw_count_mismatch() {
    throw std::length_error("keyword names and values differ in number");
}

py::object call_with_keywords(py::handle client, py::handle name, PyObject* kwnames,
                              PyObject* const* values) {
    const std::size_t n = static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames));
    if (n > SendKeywords::kMax) throw std::length_error("too many keywords");
    PyObject* stack[SendKeywords::kMax + 1];
    stack[0] = client.ptr();
    for (std::size_t i = 0; i < n; ++i)
        stack[i + 1] = values[i];
    // The client class's method found as a specialised call finds it, else the generic lookup;
    // held for the call, which may take it out of its class.
    auto method = py::reinterpret_borrow<py::object>(class_method_of(client.ptr(), name.ptr()));
    PyObject* r = method ? PyObject_Vectorcall(method.ptr(), stack, 1, kwnames)
                         : PyObject_VectorcallMethod(name.ptr(), stack, 1, kwnames);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

PyAwait send_awaited(py::object client, TwinNames names, SendKeywords&& keywords) {
    // Taken out of the parameter, which may live on to the end of the caller's await.
    py::object owner = std::move(client);
    KeywordsEmptied emptied(keywords);
    py::dict kwargs;
    for (std::size_t i = 0; i < keywords.size(); ++i)
        if (PyDict_SetItem(kwargs.ptr(), PyTuple_GET_ITEM(keywords.names(), i),
                           keywords.values()[i]) < 0)
            throw py::error_already_set();
    keywords.clear();
    return call_twin_kw(Mode::Async, std::move(owner), names, std::move(kwargs));
}

} // namespace tv
