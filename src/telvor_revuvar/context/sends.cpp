// Sends to the controlplane client with keywords under fixed names.
#include "sends.hpp"

#include <stdexcept>
#include <utility>

#include "instance_attrs.hpp"

namespace tv {

SendKeywords::SendKeywords(PyObject* kwnames, std::initializer_list<py::handle> values)
    : kwnames_(kwnames), n_(values.size()) {
    if (n_ > kMax || static_cast<Py_ssize_t>(n_) != PyTuple_GET_SIZE(kwnames))
        throw std::length_error("keyword names and values differ in number");
    std::size_t i = 0;
    for (py::handle v : values)
        values_[i++] = Py_NewRef(v.ptr());
}

PyAwait send_twin(Mode mode, py::object client, TwinNames names, SendKeywords keywords) {
    // Taken out of the parameters, which may live on to the end of the caller's await.
    py::object owner = std::move(client);
    SendKeywords kw = std::move(keywords);
    if (mode == Mode::Sync) {
        PyObject* stack[SendKeywords::kMax + 1];
        stack[0] = owner.ptr();
        for (std::size_t i = 0; i < kw.size(); ++i)
            stack[i + 1] = kw.values()[i];
        // The client class's method found as a specialised call finds it, else the generic
        // lookup; held for the call, which may take it out of its class.
        PyObject* name = names.sync_name.ptr();
        auto method = py::reinterpret_borrow<py::object>(class_method_of(owner.ptr(), name));
        PyObject* r = method ? PyObject_Vectorcall(method.ptr(), stack, 1, kw.names())
                             : PyObject_VectorcallMethod(name, stack, 1, kw.names());
        if (!r) throw py::error_already_set();
        return PyAwait::ready(py::reinterpret_steal<py::object>(r));
    }
    py::dict kwargs;
    for (std::size_t i = 0; i < kw.size(); ++i)
        if (PyDict_SetItem(kwargs.ptr(), PyTuple_GET_ITEM(kw.names(), i), kw.values()[i]) < 0)
            throw py::error_already_set();
    kw.clear();
    return call_twin_kw(mode, std::move(owner), names, std::move(kwargs));
}

} // namespace tv
