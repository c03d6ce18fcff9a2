// Installing and removing the process-wide print hook for a run. The first context to install
// it owns it; only the owner removes it, and only while it is still the installed print.
#include "human_io/human_io.hpp"
#include "runtime/context_state.hpp"

namespace tv::human_io {

namespace {

py::object installed_print() {
    return get(glob(TV_NAME("_builtins")), TV_NAME("print"));
}

void install_print(py::handle print) {
    put(glob(TV_NAME("_builtins")), TV_NAME("print"), print);
}

} // namespace

// Arguments: self.
py::object attach_stdout_capture(Args a) {
    py::object hook = glob(TV_NAME("_capturing_print"));
    py::object current = installed_print();
    if (current.is(hook)) return py::none(); // another context owns the hook
    put(a[0], TV_NAME("_stdout_capture"), py::bool_(true));
    // A print that another library put in place before the run keeps working under the hook
    // and comes back when the run ends. The builtin print of import time is no such print: the
    // hook then prints through `_original_print`, read at each print, even when it was replaced.
    const bool theirs =
        !current.is(import_builtins().print) && !current.is(glob(TV_NAME("_original_print")));
    set_print_beneath(theirs ? current.ptr() : nullptr);
    install_print(hook);
    return py::none();
}

// Arguments: self.
py::object detach_stdout_capture(Args a) {
    py::handle self = a[0];
    if (!truthy(get(self, TV_NAME("_stdout_capture")))) return py::none();
    if (installed_print().is(glob(TV_NAME("_capturing_print")))) {
        install_print(print_beneath());
        set_print_beneath(nullptr);
    }
    // When someone replaced the hook meanwhile, their print stays, and the print beneath stays
    // recorded: a wrapper that still calls the hook keeps reaching it.
    put(self, TV_NAME("_stdout_capture"), py::none());
    return py::none();
}

} // namespace tv::human_io
