// Decimal rounding of a double, exactly as `float.__round__(ndigits)` does it.
//
// The interpreter rounds x = m * 2**s to ndigits places by writing the correctly rounded decimal
// (halves to even, on the exact binary value) and reading it back to the nearest double. For
// 0 <= ndigits <= 15 and a double x with |x| * 10**ndigits < 2**53 the same result comes from
// integer arithmetic: m * 10**ndigits is exact in 128 bits, the shift by s rounds it to the
// integer q (halves to even), and q / 10**ndigits, both exact doubles, is divided with the
// correct rounding IEEE division makes, which is what reading the decimal text back gives.
//
// Relies on: no internals; only on float.__round__ rounding as described, which it does in builds
// with correctly rounded float conversions (sys.float_repr_style == "short": every usual
// platform). That is not checked at run time.
// Falls back to: the `round` builtin of import time for anything but an exact float, and for
// ndigits outside 0..15 or a value too large for the integer arithmetic.
#include "runtime/rounding.hpp"

#include <cmath>
#include <cstdint>

namespace tv {

namespace {

constexpr int kMaxDigits = 15;
constexpr double kPow10[kMaxDigits + 1] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                           1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
constexpr std::uint64_t kExact = std::uint64_t{1} << 53; // integers below are exact doubles

// The rounded value, or false when x lies outside the range worked out here.
bool round_double(double x, int ndigits, double& out) {
    if (ndigits < 0 || ndigits > kMaxDigits) return false;
    if (!std::isfinite(x) || x == 0.0) {
        out = x; // infinities, not-a-number and zeros round to themselves, sign kept
        return true;
    }
    int e = 0;
    const double f = std::frexp(std::fabs(x), &e); // |x| = f * 2**e, 0.5 <= f < 1
    const auto m = static_cast<std::uint64_t>(std::ldexp(f, 53));
    const int shift = 53 - e;     // |x| = m / 2**shift
    if (shift <= 0) return false; // an integer of at least 2**52: left to the interpreter
    unsigned __int128 scaled = static_cast<unsigned __int128>(m);
    for (int i = 0; i < ndigits; ++i)
        scaled *= 10u;
    std::uint64_t q = 0;
    if (shift < 128) {
        const unsigned __int128 one = 1;
        const unsigned __int128 rest = scaled & ((one << shift) - 1);
        const unsigned __int128 half = one << (shift - 1);
        const unsigned __int128 whole = scaled >> shift;
        if (whole >= kExact) return false;
        q = static_cast<std::uint64_t>(whole);
        if (rest > half || (rest == half && (q & 1u))) ++q;
    } // else: below 2**103 / 2**128, far less than half a unit, so q stays 0
    if (q >= kExact) return false;
    const double magnitude = static_cast<double>(q) / kPow10[ndigits];
    out = std::copysign(magnitude, x); // a value rounded to zero keeps the sign of x
    return true;
}

py::object new_float(double value) {
    PyObject* r = PyFloat_FromDouble(value);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

} // namespace

py::object round_digits(py::handle value, int ndigits) {
    double rounded = 0.0;
    if (PyFloat_CheckExact(value.ptr()) &&
        round_double(PyFloat_AS_DOUBLE(value.ptr()), ndigits, rounded))
        return new_float(rounded);
    py::int_ digits(ndigits);
    PyObject* args[] = {value.ptr(), digits.ptr()};
    PyObject* r = PyObject_Vectorcall(import_builtins().round.ptr(), args, 2, nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object round_digits(double value, int ndigits) {
    double rounded = 0.0;
    if (round_double(value, ndigits, rounded)) return new_float(rounded);
    return round_digits(new_float(value), ndigits);
}

py::object round_whole(py::handle value) {
    PyObject* r = nullptr;
    if (PyFloat_CheckExact(value.ptr())) {
        // float.__round__ without digits, step by step: halves away from zero, then to even.
        const double x = PyFloat_AS_DOUBLE(value.ptr());
        double rounded = std::round(x);
        if (std::fabs(x - rounded) == 0.5) rounded = 2.0 * std::round(x / 2.0);
        r = PyLong_FromDouble(rounded); // infinities and not-a-number raise as round raises
    } else {
        PyObject* arg = value.ptr();
        r = PyObject_Vectorcall(import_builtins().round.ptr(), &arg, 1, nullptr);
    }
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

} // namespace tv
