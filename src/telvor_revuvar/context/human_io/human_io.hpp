// Human interaction and content protection: redaction of sensitive fragments and print capture.
#pragma once

#include "runtime/decl.hpp"
#include "runtime/py.hpp"

namespace tv::human_io {

// Redaction.
py::object setup_content_redaction(Args a);
py::object redact_text(Args a);
py::object redact_dict(Args a);
// `ctx._redact_dict(data)` as the recorders make it: while the context keeps the module's own
// method, its work is done without calling through the method.
py::object redact_dict_of(py::handle ctx, py::handle data);

// `ctx._redact_text(text)` for the texts of one record, in order. While the context keeps the
// module's own method and no redaction function is installed, every text is its own redaction;
// that is settled once, since nothing runs between the texts that could change it. Otherwise
// each text goes through the method.
class TextRedaction {
  public:
    explicit TextRedaction(py::handle ctx);
    py::object operator()(py::handle text) const;

  private:
    py::handle ctx_;
    bool as_given_;
};
// A callable taking one text that replaces each (fragment, marker) pair's fragment by its
// marker, in the order given. `pairs` is a tuple of 2-tuples of text.
py::object make_redaction_function(py::tuple pairs);
// Whether `fn` is a redaction function made here (whose result is always text).
bool is_redaction_function(PyObject* fn);
// `self._redact_text(text)` for a text: run here while the class's own operation stands and no
// redaction or a redaction function made here is installed; otherwise the method is called.
py::object redact_text_of(py::handle self, py::handle text);

// Colour-code removal.
py::object strip_ansi(Args a);
py::object strip_ansi_uncached(Args a);

// Print capture.
py::object capturing_print(Args a);
py::object attach_stdout_capture(Args a);
py::object detach_stdout_capture(Args a);

// The print that the installed hook forwards to: the one that stood in `builtins.print` when the
// hook was installed. Null means the print found at import (`_original_print`, looked up when
// needed). Only attach and detach change it; both run with the GIL held.
void set_print_beneath(PyObject* print);
py::object print_beneath();

} // namespace tv::human_io
