// HumanTurn: times the body of a `with` block over one human-in-the-loop exchange and records
// it on its context when the block ends, also when the block raises (the error then follows).
#include "human_io/conversation.hpp"
#include "runtime/context_state.hpp"

namespace tv::human_io {

// Arguments: self, ctx, prompt, channel, action, metadata.
py::object human_turn_init(Args a) {
    py::handle self = a[0], metadata = a[5];
    put(self, TV_NAME("_ctx"), a[1]);
    put(self, TV_NAME("_prompt"), a[2]);
    put(self, TV_NAME("_channel"), a[3]);
    put(self, TV_NAME("_action"), a[4]);
    // The caller's own mapping, so entries it adds before the block ends are recorded.
    put(self, TV_NAME("_metadata"), truthy(metadata) ? metadata : py::handle(py::dict()));
    put(self, TV_NAME("_response"), Py_None);
    put(self, TV_NAME("_start"), py::float_(0.0));
    return py::none();
}

// Arguments: self, response.
py::object human_turn_set_response(Args a) {
    put(a[0], TV_NAME("_response"), a[1]);
    return py::none();
}

// Arguments: self.
py::object human_turn_enter(Args a) {
    put(a[0], TV_NAME("_start"), call_method(glob(TV_NAME("time")), TV_NAME("monotonic")));
    return py::reinterpret_borrow<py::object>(a[0]);
}

// Arguments: self, exc_info (ignored).
py::object human_turn_exit(Args a) {
    py::handle self = a[0];
    py::object elapsed = elapsed_ms_since(get(self, TV_NAME("_start")));
    py::object response = get(self, TV_NAME("_response"));
    if (!truthy(response)) response = py::reinterpret_borrow<py::object>(TV_NAME(""));
    vcall(get(get(self, TV_NAME("_ctx")), TV_NAME("record_human_interaction")),
          {get(self, TV_NAME("_prompt")), response, get(self, TV_NAME("_channel")),
           get(self, TV_NAME("_action")), elapsed, get(self, TV_NAME("_metadata"))},
          TV_KWNAMES("prompt", "response", "channel", "action", "elapsed_ms", "metadata"));
    return py::bool_(false);
}

} // namespace tv::human_io
