// The one builder of span records: every producer of an element of `_spans` goes through it, so
// the keys always stand in the same order. Step records have theirs beside it (step_record.hpp).
#pragma once

#include "runtime/py.hpp"

namespace tv {

// The ten fields of a span record. A field left empty takes the common rule: status "ok",
// duration none, a new empty attributes mapping, no input or output payload; in span_record, none
// for the start offset and the parent position too. The position is the producer's to compute
// (see context_state.hpp).
struct SpanRecordFields {
    py::handle name{};
    py::handle kind{};
    py::handle status{};
    py::handle duration_ms{};
    py::handle position{};
    py::handle start_offset_ms{};
    py::handle parent_position{};
    py::handle attributes{};
    py::handle input_data{};
    py::handle output_data{};
};

py::dict span_record(const SpanRecordFields& f);

// Appends to the context's `_spans` the record of a span recorded now, at `f.position`. Where `f`
// leaves them empty, the start offset is read from the context's clock and then the parent
// position is the context's current step (`record_step` gives its own span none, and a user
// message its start offset 0). Call with `_lock` held.
void append_span_record_now(py::handle ctx, SpanRecordFields f);

} // namespace tv
