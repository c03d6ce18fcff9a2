// The one binder for every operation: binding in the interpreter's wording, then the exact-type
// tests and conversions of the declared types, then (after the body) the result tests.
// Uses only the public C API.
#include "runtime/binder.hpp"

#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "runtime/errors.hpp"

namespace tv {

namespace {

// Narrows the view without copying, so the result lives no longer than the text it was given. Only
// spaces are removed, not tabs or newlines.
std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

// Matches the whole name, case included. A name not listed here gives Any, which leaves the
// parameter untested.
Check check_of_base(std::string_view base) {
    if (base == "str") return Check::Str;
    if (base == "dict") return Check::Dict;
    if (base == "list") return Check::List;
    if (base == "int") return Check::Int;
    if (base == "float") return Check::Float;
    if (base == "bool") return Check::Bool;
    return Check::Any;
}

// The type name as refuse() puts it in its message.
const char* expected_name(Check c) {
    switch (c) {
    case Check::Str:
        return "str";
    case Check::Dict:
        return "dict";
    case Check::List:
        return "list";
    case Check::Int:
        return "int";
    case Check::Float:
        return "float";
    default:
        return "object";
    }
}

// Null for the number and bool rules, since those convert other values instead of insisting on one
// exact type. refuse() also relies on the null to leave out its remark on subclasses.
PyTypeObject* exact_type(Check c) {
    switch (c) {
    case Check::Str:
        return &PyUnicode_Type;
    case Check::Dict:
        return &PyDict_Type;
    case Check::List:
        return &PyList_Type;
    default:
        return nullptr;
    }
}

// The type whose values a rule passes as they are: the exact type, and for a yes/no parameter
// the two truth values.
PyTypeObject* accepted_type(Check c) {
    // The test is exact, so True given for an int parameter does not pass in line, although bool
    // derives from int. It goes on to apply_rule, where PyNumber_Long turns it into 1.
    if (c == Check::Int) return &PyLong_Type;
    if (c == Check::Float) return &PyFloat_Type;
    if (c == Check::Bool) return &PyBool_Type;
    return exact_type(c);
}

// Raises the TypeError for one argument and never returns, which is why the cases in apply_rule
// need no break after it.
[[noreturn]] void refuse(PyObject* name, Check c, PyObject* value) {
    PyTypeObject* expected = exact_type(c);
    // An OrderedDict given for a dict parameter is a dict by inheritance but not by exact type.
    // The added sentence explains a refusal that would otherwise be puzzling.
    bool subclass = expected && PyObject_TypeCheck(value, expected);
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200U' has incorrect type (expected %.200s, got %.200s)%s", name,
                 expected_name(c), Py_TYPE(value)->tp_name,
                 subclass ? ". Subclasses of built-in types are not accepted." : "");
    throw py::error_already_set();
}

// Applies one parameter's rule; returns the value the body sees: `value` itself, or a converted
// value left in `owned`.
PyObject* apply_rule(const ParamRule& r, PyObject* name, PyObject* value, py::object& owned) {
    // On a plain return `owned` stays empty and the result is borrowed from the caller or is a
    // singleton. When `owned` is filled, the returned pointer lives only as long as it does.
    switch (r.check) {
    case Check::Any:
        return value;
    case Check::Str:
    case Check::Dict:
    case Check::List:
        if (Py_IS_TYPE(value, exact_type(r.check))) return value;
        // None passes only where the annotation allowed it; otherwise it is refused like any other
        // wrong type.
        if (value == Py_None && r.accepts_none) return value;
        refuse(name, r.check, value);
    case Check::Int:
        if (PyLong_CheckExact(value)) return value;
        if (value == Py_None && r.accepts_none) return value;
        // Text is ruled out first because PyNumber_Long would parse it: "5" is refused, not read
        // as 5. Other numbers are converted, so 3.7 becomes 3.
        if (!PyUnicode_Check(value) && PyNumber_Check(value)) {
            owned = py::reinterpret_steal<py::object>(PyNumber_Long(value));
            if (!owned) throw py::error_already_set();
            return owned.ptr();
        }
        refuse(name, r.check, value);
    case Check::Float: {
        if (PyFloat_CheckExact(value)) return value;
        // An optional float refuses text and non-numbers with a message that names the argument. A
        // plain float skips this and leaves the refusal to the conversion below.
        if (r.accepts_none) {
            if (value == Py_None) return value;
            if (PyUnicode_Check(value) || !PyNumber_Check(value)) refuse(name, r.check, value);
        }
        // The interpreter's own conversion: its TypeError names the given type, not the argument.
        double d = PyFloat_AsDouble(value);
        // -1.0 is also a valid value, so the error indicator has to be asked before it is taken as
        // a failure.
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        owned = py::reinterpret_steal<py::object>(PyFloat_FromDouble(d));
        return owned.ptr();
    }
    case Check::Bool: {
        // The body sees one of the two singletons in every case, so it may compare by identity.
        // None counts as false, and a truth test that raises is passed on.
        if (value == Py_True || value == Py_False) return value;
        if (value == Py_None) return Py_False;
        int truth = PyObject_IsTrue(value);
        if (truth < 0) throw py::error_already_set();
        return truth ? Py_True : Py_False;
    }
    }
    return value;
}

// One name gives 'a', two give 'a' and 'b', three give 'a', 'b', and 'c': the comma before "and"
// appears only from three names on.
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

// `out` holds what the keywords filled so far; keyword-only parameters given are named in the
// message, as the interpreter names them.
[[noreturn]] void too_many_positional(const CompiledOp& op, Py_ssize_t given, const Bound& out) {
    // An operation with three positional parameters, one of them with a default, reads "from 2 to
    // 3 positional arguments"; without defaults a single number is given.
    std::size_t required_count = 0;
    for (std::size_t i = 0; i < op.positional; ++i)
        if (!op.defaults[i]) ++required_count;
    std::string takes;
    if (required_count == op.positional)
        takes = std::to_string(op.positional) + " positional argument" +
                (op.positional == 1 ? "" : "s");
    else
        takes = "from " + std::to_string(required_count) + " to " + std::to_string(op.positional) +
                " positional arguments";
    std::size_t kwonly_given = 0;
    // Works only because bind_args has matched the keywords but not yet filled in defaults: a
    // filled slot here means the caller gave the argument.
    for (std::size_t i = op.positional; i < op.names.size(); ++i)
        if (op.decl->params[i].pass == Pass::KwOnly && out.slot[i]) ++kwonly_given;
    std::string given_text = std::to_string(given);
    // With one positional parameter, three positions and one keyword-only argument, the message
    // ends "takes 1 positional argument but 3 positional arguments (and 1 keyword-only argument)
    // were given".
    if (kwonly_given)
        given_text += std::string(" positional argument") + (given == 1 ? "" : "s") + " (and " +
                      std::to_string(kwonly_given) + " keyword-only argument" +
                      (kwonly_given == 1 ? "" : "s") + ")";
    PyErr_Format(PyExc_TypeError, "%U() takes %s but %s %s given", op.qualname.ptr(), takes.c_str(),
                 given_text.c_str(), given == 1 && !kwonly_given ? "was" : "were");
    throw py::error_already_set();
}

// `names` must not be empty; its size chooses between the singular and the plural.
[[noreturn]] void missing(const CompiledOp& op, const std::vector<std::string>& names,
                          bool kwonly) {
    PyErr_Format(PyExc_TypeError, "%U() missing %zu required %s argument%s: %s", op.qualname.ptr(),
                 names.size(), kwonly ? "keyword-only" : "positional", names.size() == 1 ? "" : "s",
                 quoted_list(names).c_str());
    throw py::error_already_set();
}

// Names the parameters that neither an argument nor a default filled.
[[noreturn]] void report_missing(const CompiledOp& op, const Bound& out) {
    // The slots of *args and **kwargs never show up here, as bind_args fills them even when they
    // are empty. Missing keyword-only parameters are reported only when no positional one is
    // missing.
    std::vector<std::string> missing_pos, missing_kw;
    for (std::size_t i = 0; i < op.names.size(); ++i)
        if (!out.slot[i])
            (i < op.positional ? missing_pos : missing_kw).emplace_back(op.decl->params[i].name);
    if (!missing_pos.empty()) missing(op, missing_pos, false);
    missing(op, missing_kw, true);
}

// Tries identity over all names first, since the names are interned and keywords usually are too,
// then falls back to equality. The first pass can return the index of *args or **kwargs, so the
// caller must test for those. -1 means no match.
int find_param(const CompiledOp& op, PyObject* key) {
    const std::size_t n = op.names.size();
    for (std::size_t i = 0; i < n; ++i)
        if (op.names[i].ptr() == key) return static_cast<int>(i);
    for (std::size_t i = 0; i < n; ++i) {
        if (static_cast<int>(i) == op.varpos || static_cast<int>(i) == op.varkw) continue;
        int eq = PyObject_RichCompareBool(op.names[i].ptr(), key, Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq) return static_cast<int>(i);
    }
    return -1;
}

} // namespace

// "list[str] | None" loses its suffix, is cut at the bracket to "list", and gives a list rule that
// accepts None. The element type is never looked at. A null annotation gives the default rule.
ParamRule rule_from_annotation(const char* annotation) {
    if (!annotation) return {};
    std::string_view text = trim(annotation);
    bool optional = false;
    constexpr std::string_view none_suffix = "| None";
    if (text.size() > none_suffix.size() && text.ends_with(none_suffix)) {
        optional = true;
        text = trim(text.substr(0, text.size() - none_suffix.size()));
    } else if (text.starts_with("Optional[") && text.ends_with("]")) {
        optional = true;
        // 9 is the length of "Optional[" and 10 adds the closing bracket: "Optional[dict]" has 14
        // characters, so the 4 from index 9 remain.
        text = trim(text.substr(9, text.size() - 10));
    }
    if (text.find('|') != std::string_view::npos) return {}; // a choice of types is not enforced
    std::string_view base = text.substr(0, text.find('['));
    Check c = check_of_base(base);
    // Element types are documentation only; other generic forms are not tested.
    if (base.size() != text.size() && c != Check::List && c != Check::Dict) return {};
    if (c == Check::Bool) optional = false; // the truth value covers none
    return {c, optional};
}

// A required parameter gets an empty object, which the binder tests to tell "no default" from a
// default of None. The object is made once and shared by every call, which works because all of
// these values are immutable.
py::object default_value(const Default& d) {
    switch (d.tag) {
    case Default::Tag::Required:
        return py::object();
    case Default::Tag::None:
        return py::none();
    case Default::Tag::True:
        return py::bool_(true);
    case Default::Tag::False:
        return py::bool_(false);
    case Default::Tag::Int:
        return py::int_(d.i);
    case Default::Tag::Float:
        return py::float_(d.f);
    case Default::Tag::Str:
        return py::str(d.s);
    }
    return py::object();
}

// Turns a declaration into the form bind_args uses, so that annotations are parsed once and not
// per call. The result keeps a pointer to `decl`, which must outlive it.
CompiledOp compile_op(const OpDecl& decl) {
    CompiledOp op;
    op.decl = &decl;
    op.qualname =
        decl.owner ? py::str(std::string(decl.owner) + "." + decl.name) : py::str(decl.name);
    // bind_args keeps keyword indices in an array of kMaxParams bytes, so the limit has to be
    // enforced before any call is bound.
    if (decl.params.size() > kMaxParams) throw std::length_error("too many parameters");
    for (std::size_t i = 0; i < decl.params.size(); ++i) {
        const Param& p = decl.params[i];
        op.names.push_back(py::reinterpret_borrow<py::object>(intern_forever(p.name)));
        op.defaults.push_back(default_value(p.def));
        op.rules.push_back(rule_from_annotation(p.annotation));
        // Counts up to the last such parameter, which is right only if these are declared ahead of
        // the *args, keyword-only and **kwargs ones.
        if (p.pass == Pass::PosOrKw) op.positional = i + 1;
        if (p.pass == Pass::VarPos) op.varpos = static_cast<int>(i);
        if (p.pass == Pass::VarKw) op.varkw = static_cast<int>(i);
    }
    op.all_positional = op.positional == decl.params.size() && op.varpos < 0 && op.varkw < 0;
    for (std::size_t i = 0; i < decl.params.size(); ++i) {
        // Borrowed pointers to the defaults, laid out like the slots so that a cached call can
        // copy them in one go. They stay valid because op.defaults holds the references.
        op.default_slots.push_back(op.defaults[i] ? op.defaults[i].ptr() : nullptr);
        const ParamRule& r = op.rules[i];
        // The binder builds the *args tuple and the **kwargs dict itself, so their types need no
        // test.
        if (r.check == Check::Any || static_cast<int>(i) == op.varpos ||
            static_cast<int>(i) == op.varkw)
            continue;
        op.tested_params.push_back(
            {static_cast<std::uint8_t>(i), r.accepts_none, accepted_type(r.check)});
    }
    op.tested = !op.tested_params.empty();
    // The declared result is compared as a whole text: "int | None" is recognised, while another
    // spelling such as "Optional[int]" sets no check.
    if (decl.result && std::string_view(decl.result) == "str") op.result = ResultCheck::Str;
    if (decl.result && std::string_view(decl.result) == "int") op.result = ResultCheck::Int;
    if (decl.result && std::string_view(decl.result) == "int | None")
        op.result = ResultCheck::IntOrNone;
    return op;
}

namespace {

// Type tests and conversions, in declaration order, before any of the body runs. A value of the
// accepted type passes in line; only the others run the full rule, which may run their code.
void apply_rules(const CompiledOp& op, Bound& out) {
    for (const TestedParam& t : op.tested_params) {
        PyObject* v = out.slot[t.index];
        // None for a bool parameter fails both tests, because its rule never records that it
        // accepts None, and becomes False in apply_rule.
        if (Py_IS_TYPE(v, t.exact) || (v == Py_None && t.accepts_none)) continue;
        py::object converted;
        PyObject* value = apply_rule(op.rules[t.index], op.names[t.index].ptr(), v, converted);
        // A converted value must be owned by `out`, since the slot would otherwise dangle once
        // `converted` goes out of scope. Anything else is stored as a borrowed pointer.
        if (converted)
            out.own(t.index, std::move(converted));
        else
            out.slot[t.index] = value;
    }
}

// Binds a call of a keyword shape bound before; false when the shape is not cached.
bool bind_cached_shape(const CompiledOp& op, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, Bound& out) {
    for (const KeywordShape& shape : op.keyword_shapes) {
        // Tuples are compared by address, which is enough for a call site that passes the same
        // tuple each time. The cache holds a reference, so the address cannot be reused for
        // another tuple meanwhile. An equal tuple at another address simply misses.
        if (shape.kwnames.ptr() != kwnames || shape.nargs != nargs) continue;
        // Defaults go in first and the given arguments overwrite them. Nothing can be left
        // missing, because a shape is cached only after a full binding and the same shape fills
        // the same parameters.
        std::memcpy(out.slot, op.default_slots.data(), out.n * sizeof(PyObject*));
        for (Py_ssize_t i = 0; i < nargs; ++i)
            out.slot[i] = args[i];
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k)
            out.slot[shape.param_of[k]] = args[nargs + k];
        return true;
    }
    return false;
}

// Caches a shape that has just bound in full, every keyword found by identity.
void cache_shape(const CompiledOp& op, Py_ssize_t nargs, PyObject* kwnames,
                 const std::uint8_t* param_of) {
    // Entries are replaced in turn, so the oldest one goes when the table is full.
    KeywordShape& shape = op.keyword_shapes[op.next_keyword_shape];
    op.next_keyword_shape = (op.next_keyword_shape + 1) % std::size(op.keyword_shapes);
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    // Fits the array: each keyword has matched a different parameter, so there are at most
    // kMaxParams of them.
    std::memcpy(shape.param_of, param_of, static_cast<std::size_t>(nkw));
    shape.nargs = nargs;
    // The tuple it replaces holds only the parameter names, so letting it go runs no code.
    shape.kwnames = py::reinterpret_borrow<py::object>(kwnames);
}

} // namespace

// `args` holds the nargs positional values followed by the keyword values in the order of
// `kwnames`. Slots mostly borrow from `args` and from the defaults in `op`, so both must outlive
// the use of `out`.
void bind_args(const CompiledOp& op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               Bound& out) {
    const std::size_t n = op.names.size();
    out.n = n;
    // The common call, every parameter by position and none by keyword: nothing to match,
    // default or report.
    if (!kwnames && op.all_positional && static_cast<std::size_t>(nargs) == n) {
        for (std::size_t i = 0; i < n; ++i)
            out.slot[i] = args[i];
        if (op.tested) apply_rules(op, out);
        return;
    }
    // Without *args and **kwargs, a keyword shape seen before binds as it did then.
    const bool cacheable = kwnames && op.varpos < 0 && op.varkw < 0 &&
                           static_cast<std::size_t>(nargs) <= op.positional;
    if (cacheable && bind_cached_shape(op, args, nargs, kwnames, out)) {
        if (op.tested) apply_rules(op, out);
        return;
    }
    // Null means "not filled yet"; the duplicate test, the defaults and the missing report below
    // all depend on it.
    for (std::size_t i = 0; i < n; ++i)
        out.slot[i] = nullptr;

    // Positions fill the positional parameters in order; the rest go to *args when declared.
    std::size_t npos = static_cast<std::size_t>(nargs);
    // As the interpreter does, keyword errors are reported before too many positions.
    const bool too_many = npos > op.positional && op.varpos < 0;
    // With two positional parameters, *args and four positions, two go to the slots and two to the
    // tuple.
    const std::size_t take = npos < op.positional ? npos : op.positional;
    for (std::size_t i = 0; i < take; ++i)
        out.slot[i] = args[i];
    if (op.varpos >= 0) {
        // Made even when nothing is left over, so the body always finds a tuple. The items need
        // new references because PyTuple_SET_ITEM steals them.
        PyObject* rest = PyTuple_New(static_cast<Py_ssize_t>(npos - take));
        if (!rest) throw py::error_already_set();
        for (std::size_t i = take; i < npos; ++i)
            PyTuple_SET_ITEM(rest, static_cast<Py_ssize_t>(i - take), Py_NewRef(args[i]));
        out.own(static_cast<std::size_t>(op.varpos), py::reinterpret_steal<py::object>(rest));
    }
    if (op.varkw >= 0) {
        out.own(static_cast<std::size_t>(op.varkw), py::dict());
    }

    std::uint8_t param_of[kMaxParams];
    bool by_identity = cacheable;
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            PyObject* value = args[nargs + k];
            int idx = find_param(op, key);
            // A keyword spelled like the *args or **kwargs parameter does not address it. It is an
            // ordinary unknown name, collected in **kwargs if declared and refused otherwise.
            if (idx < 0 || idx == op.varpos || idx == op.varkw) {
                if (op.varkw < 0) {
                    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                                 op.qualname.ptr(), key);
                    throw py::error_already_set();
                }
                // The dict was made for this call, so adding to it changes nothing of the
                // caller's.
                if (PyDict_SetItem(out.slot[op.varkw], key, value) < 0)
                    throw py::error_already_set();
                continue;
            }
            // The slot was filled by a position or an earlier keyword: a first parameter `a`
            // called with (1, a=2) ends here.
            if (out.slot[idx]) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                             op.qualname.ptr(), key);
                throw py::error_already_set();
            }
            out.slot[idx] = value;
            // One match by equality alone turns caching off for the whole call, since a cached
            // tuple must hold nothing but the operation's own name objects.
            by_identity = by_identity && op.names[idx].ptr() == key;
            if (by_identity) param_of[k] = static_cast<std::uint8_t>(idx);
        }
    }

    // Delayed until here so that the message can count the keyword-only arguments given.
    if (too_many) too_many_positional(op, nargs, out);

    // Defaults, then the report of what is still missing, positional before keyword-only.
    bool any_missing = false;
    // Must follow the keyword loop: a default put in earlier would look like a value already given
    // and be reported as a duplicate.
    for (std::size_t i = 0; i < n; ++i) {
        if (out.slot[i]) continue;
        if (op.defaults[i])
            out.slot[i] = op.defaults[i].ptr();
        else
            any_missing = true;
    }
    if (any_missing) report_missing(op, out);
    // Placed after the missing report, so an incomplete call is never cached, and before the type
    // rules, which run again on every call whether cached or not.
    if (by_identity) cache_shape(op, nargs, kwnames, param_of);

    if (op.tested) apply_rules(op, out);
}

// Runs on the value the body returned. A result that passes is handed back as the same object;
// only the int checks may put a new one in its place.
py::object check_result(const CompiledOp& op, py::object result) {
    switch (op.result) {
    case ResultCheck::None:
        return result;
    case ResultCheck::Str:
        // None passes a "str" result too, but a subclass of str does not.
        if (result.is_none() || PyUnicode_CheckExact(result.ptr())) return result;
        PyErr_Format(PyExc_TypeError, "Expected str, got %.200s", Py_TYPE(result.ptr())->tp_name);
        throw py::error_already_set();
    case ResultCheck::IntOrNone:
    case ResultCheck::Int:
        // The test is exact, so a returned True falls through to the conversion and becomes 1, and
        // 4.9 becomes 4.
        if (PyLong_CheckExact(result.ptr())) return result;
        if (result.is_none() && op.result == ResultCheck::IntOrNone) return result;
        // Text is refused, not parsed, as for int arguments. None reaches the error below when the
        // declared result is plain int.
        if (!result.is_none() && !PyUnicode_Check(result.ptr()) && PyNumber_Check(result.ptr())) {
            PyObject* converted = PyNumber_Long(result.ptr());
            if (!converted) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(converted);
        }
        PyErr_Format(PyExc_TypeError, "Expected int, got %.200s", Py_TYPE(result.ptr())->tp_name);
        throw py::error_already_set();
    }
    return result;
}

} // namespace tv
