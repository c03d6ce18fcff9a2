// Log calls on the module's loggers that skip what would certainly do nothing.
// Relies on: _PyType_Lookup, _PyObject_GetDictPtr and version tags (see log_calls.cpp), and on
// how logging.Logger answers isEnabledFor.
// Falls back to: the log call itself.
#pragma once

#include <initializer_list>

#include "runtime/py.hpp"

namespace tv {

// The standard levels, as the logging module's level methods use them.
inline constexpr int kDebug = 10;
inline constexpr int kInfo = 20;
inline constexpr int kWarning = 30;

// `logger.<method>(*args)`, where `method` is the level method of `level` ("debug", "info",
// "warning"; see level_method). The call is left out only when it would certainly do nothing: the
// logger is exactly a standard `logging.Logger` whose class and instance keep the standard method
// and `isEnabledFor`, whose class lets `disabled` and `_cache` be read from the instance (no data
// descriptor, nor anything that may become one, of either name), and the logger is disabled or
// its level cache already answers "no" for `level` (`setLevel`, `logging.disable` and handler
// changes that matter clear that cache).
// In every other case the call is made, so a replaced, subclassed or reconfigured logger logs
// exactly as it would.
void log_call(py::handle logger, int level, std::initializer_list<py::handle> args);

// Whether `logger.<method>(...)` at `level` would certainly do nothing (see log_call).
bool certainly_silent(py::handle logger, int level);

// The level method's name of a standard level: "debug", "info" or "warning".
py::handle level_method(int level);

// The module logger (the module global `logger`, read at each call) at one level: whether a
// line would certainly be dropped, so its arguments need not be built, and the line itself.
bool module_log_silent(int level);
void module_log(int level, std::initializer_list<py::handle> args);

bool logger_shortcut_known(); // whether the standard logger class was found for the shortcut

} // namespace tv
