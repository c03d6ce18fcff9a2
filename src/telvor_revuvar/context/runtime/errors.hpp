// Raising, absorbing and logging Python errors from C++.
// Relies on: the thread state's exc_info, read by HandledException (errors.cpp).
// Falls back to: none; 3.11 only, refused at build time by the version check in py.hpp.
#pragma once

#include <string>

#include "runtime/py.hpp"

namespace tv {

// Set a Python error and throw its carrier, so it unwinds C++ frames to the boundary.
[[noreturn]] void throw_error(PyObject* type, const std::string& message);
[[noreturn]] inline void throw_type_error(const std::string& message) {
    throw_error(PyExc_TypeError, message);
}
// The interpreter's error indicator is already set: throw it as a C++ exception.
[[noreturn]] void throw_already_set();

// At the interpreter boundary: turn the C++ exception in flight into the Python error indicator.
// Call only inside a catch block.
void restore_current_exception() noexcept;

// Guards absorb ordinary failures only (exceptions derived from Exception); an interrupt, an
// exit request or a task cancellation passes every guard.
inline bool is_ordinary(const py::error_already_set& e) {
    return e.matches(PyExc_Exception);
}

// The exception object behind a caught failure: the Python exception itself, or a RuntimeError
// made from a C++ exception's text.
py::object exception_object(const std::exception& e);

// Run f; an ordinary failure is absorbed and reported by returning false.
template <class F> bool guarded(F&& f) {
    try {
        f();
        return true;
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    } catch (py::builtin_exception&) {
        // A failed conversion may leave the interpreter's error set behind its C++ exception.
        PyErr_Clear();
    } catch (std::bad_alloc&) {
        throw;
    } catch (std::exception&) {
        PyErr_Clear();
    }
    return false;
}

// The module logger, looked up in the module namespace at each call.
py::object module_logger();

// One warning made of a fixed text and the exception's text, as a finished message.
void log_failure_warning(const char* prefix, py::handle exception);

// Call logger.<level>(args..., exc_info=True) with `exception` as the handled exception, so the
// record carries its traceback; the previous handled exception is put back afterwards.
void log_with_exception(py::handle log_method, py::tuple args, py::handle exception);

// Marks `exception` as the one being handled while alive (sys.exc_info() shows it), so errors
// raised meanwhile take it as their __context__, as they would inside an except block.
class HandledException {
  public:
    explicit HandledException(py::handle exception);
    ~HandledException();
    HandledException(const HandledException&) = delete;
    HandledException& operator=(const HandledException&) = delete;

  private:
    PyObject* previous_;
};

} // namespace tv
