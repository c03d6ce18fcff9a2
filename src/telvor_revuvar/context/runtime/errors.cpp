// Raising, absorbing and logging Python errors from C++.
// Relies on: PyThreadState.exc_info->exc_value, the current frame's handled exception, which the
// public PyErr_GetHandledException does not give (it answers the topmost one of the chain).
// Falls back to: none; 3.11 only, refused at build time by the version check in py.hpp.
#include "runtime/errors.hpp"

#include <new>

namespace tv {

void throw_error(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

void throw_already_set() {
    throw py::error_already_set();
}

void restore_current_exception() noexcept {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception in telvor_revuvar.context");
    }
}

py::object exception_object(const std::exception& e) {
    if (auto* pe = dynamic_cast<const py::error_already_set*>(&e)) return pe->value();
    return py::reinterpret_steal<py::object>(
        PyObject_CallFunction(PyExc_RuntimeError, "s", e.what()));
}

py::object module_logger() {
    return glob(TV_NAME("logger"));
}

void log_failure_warning(const char* prefix, py::handle exception) {
    py::str text = py::str(exception);
    py::str message = py::str(prefix) + text;
    module_logger().attr(TV_NAME("warning"))(message);
}

// The current frame's own entry is saved, not the topmost handled exception of the whole chain
// (what PyErr_GetHandledException gives): restoring that would plant an outer frame's exception
// in this one.
HandledException::HandledException(py::handle exception)
    : previous_(Py_XNewRef(PyThreadState_Get()->exc_info->exc_value)) {
    PyErr_SetHandledException(exception.ptr());
}

HandledException::~HandledException() {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

void log_with_exception(py::handle log_method, py::tuple args, py::handle exception) {
    HandledException handled(exception);
    py::dict kwargs;
    kwargs[TV_NAME("exc_info")] = py::bool_(true);
    log_method(*args, **kwargs);
}

} // namespace tv
