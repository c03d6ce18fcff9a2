// A run refused by the pre-execution check: recorded on the controlplane as a blocked run (best
// effort), then always stopped with PolicyViolationError. Also the explicit policy check.
#include "governance/bodies.hpp"
#include "runtime/context_state.hpp"
#include "runtime/errors.hpp"

namespace tv::governance {

namespace {

// An exact dict is passed through without a copy: release() gives up the caller's reference and
// the steal takes it over, so the count stays balanced. Anything else, a dict subclass included,
// goes through dict(mapping) and comes back as a new plain dict.
py::dict as_kwargs(py::object mapping) {
    if (PyDict_CheckExact(mapping.ptr())) return py::reinterpret_steal<py::dict>(mapping.release());
    PyObject* d = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), mapping.ptr());
    if (!d) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(d);
}

} // namespace

// Arguments: self, policy, parent_workflow_id, root_workflow_id. The started run stays a local:
// the context's own run is never started by this.
Task record_blocked_and_raise(Mode mode, Args a) {
    py::handle self = a[0], policy = a[1];
    const bool sync = mode == Mode::Sync;
    py::object failure; // the caught exception; logged outside the handler
    try {
        py::object client = get(self, TV_NAME("client"));
        // One method is looked up by mode and passed in both slots of call_either.
        py::object start = get(client, sync ? TV_NAME("start_run_sync") : TV_NAME("start_run"));
        py::dict kwargs =
            as_kwargs(get(self, TV_NAME("_start_run_kwargs"))(py::handle(a[2]), py::handle(a[3])));
        py::object started =
            co_await call_either(mode, start, start, py::tuple(), std::move(kwargs));
        // A false result from the start call counts as having no run id, so the completion below
        // is skipped and control goes on to the raise.
        py::object run_id = truthy(started) ? get(started, TV_NAME("run_id")) : py::none();
        if (truthy(run_id)) {
            py::object complete =
                get(client, sync ? TV_NAME("complete_run_sync") : TV_NAME("complete_run"));
            // Formatting turns a reason that is not text into a str, which the concatenation below
            // needs. A reason of "limit" gives the error "Policy violation: limit", while
            // `blocked_by` carries the reason object as it is.
            py::object reason_text = py::reinterpret_steal<py::object>(
                PyObject_Format(get(policy, TV_NAME("reason")).ptr(), TV_NAME("").ptr()));
            if (!reason_text) throw py::error_already_set();
            py::dict completion =
                make_dict({{TV_NAME("run_id"), run_id},
                           {TV_NAME("status"), TV_NAME("blocked")},
                           {TV_NAME("error"), py::str("Policy violation: ") + reason_text},
                           {TV_NAME("result"),
                            make_dict({{TV_NAME("blocked_by"), get(policy, TV_NAME("reason"))}})}});
            co_await call_either(mode, complete, complete, py::tuple(), std::move(completion));
        }
    } catch (py::error_already_set& e) {
        // An exception that is_ordinary rejects leaves here at once and takes the place of the
        // PolicyViolationError.
        if (!is_ordinary(e)) throw;
        failure = e.value();
    } catch (std::bad_alloc&) {
        // This handler must stand before the std::exception one, which would otherwise catch
        // bad_alloc as its base class and turn it into a log entry.
        throw;
    } catch (std::exception& e) {
        failure = exception_object(e);
    }
    if (failure) {
        log_with_exception(get(module_logger(), TV_NAME("debug")),
                           py::make_tuple(py::str("Failed to record blocked run for agent=%s: %s"),
                                          get(self, TV_NAME("agent_name")),
                                          get(policy, TV_NAME("reason"))),
                           failure);
    }
    // Built outside the try block, so the handlers above cannot catch the violation and log it as
    // a recording failure.
    py::object error =
        glob(TV_NAME("PolicyViolationError"))(get(policy, TV_NAME("reason")), policy);
    // The constructor of error_already_set takes over the pending Python error, so the error has
    // to be set before the throw.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// Hands the client's verdict back unchanged; nothing here acts on it.
Task check_policy(Mode mode, Args a) {
    py::handle self = a[0];
    py::object client = get(self, TV_NAME("client"));
    // No handler surrounds the lookup or the call, so a client failure reaches the caller.
    py::object check =
        get(client, mode == Mode::Sync ? TV_NAME("check_policy_sync") : TV_NAME("check_policy"));
    py::dict kwargs = make_dict({{TV_NAME("agent_name"), get(self, TV_NAME("agent_name"))},
                                 {TV_NAME("workflow_name"), get(self, TV_NAME("workflow_name"))}});
    co_return co_await call_either(mode, check, check, py::tuple(), std::move(kwargs));
}

} // namespace tv::governance
