"""Removal of placeholder retrieval records where a real record of the same source exists."""

import pytest

PLACEHOLDER_DOCS = [{"id": "hit_0"}, {"id": "hit_1"}]
REAL_DOCS = [{"id": "doc-1", "text": "Refunds take five days."}]


class _Str(str):
    pass


class _Dict(dict):
    pass


@pytest.fixture
def ctx(m, client):
    return m.TelvorContext("agent", client=client)


def retrieval(source="kb", documents=PLACEHOLDER_DOCS, **attrs):
    attributes = {"source": source, **attrs} if source is not None else dict(attrs)
    return {"name": f"retrieval:{source}", "kind": "retriever", "attributes": attributes,
            "output_data": {"documents": documents}}


@pytest.mark.parametrize(
    "span, expected",
    [
        pytest.param({}, True, id="no-output-data"),
        pytest.param({"output_data": None}, True, id="output-data-none"),
        pytest.param({"output_data": {}}, True, id="no-documents"),
        pytest.param({"output_data": {"documents": None}}, True, id="documents-none"),
        pytest.param({"output_data": {"documents": []}}, True, id="documents-empty"),
        pytest.param({"output_data": {"documents": ["text", 3]}}, True, id="no-mapping-docs"),
        pytest.param({"output_data": {"documents": [{"id": "hit_0"}, {"id": "match_2"},
                                                    {"id": "row_0"}, {"id": "result_17"},
                                                    _Dict(id=_Str("hit_"))]}},
                     True, id="every-prefix"),
        pytest.param({"output_data": {"documents": [{"id": "hit_0", "score": 0.9}]}}, False,
                     id="extra-key"),
        pytest.param({"output_data": {"documents": [{}]}}, False, id="empty-mapping"),
        pytest.param({"output_data": {"documents": [{"id": "Hit_0"}]}}, False, id="letter-case"),
        pytest.param({"output_data": {"documents": [{"id": "doc_hit_0"}]}}, False,
                     id="prefix-further-in"),
        pytest.param({"output_data": {"documents": [{"id": 7}]}}, False, id="numeric-id"),
        pytest.param({"output_data": {"documents": [{"id": "hit_0"}, {"id": "hit_1"},
                                                    {"id": "x"}]}}, False, id="real-doc-last"),
    ],
)
def test_is_placeholder_retrieval(m, span, expected):
    assert m.TelvorContext._is_placeholder_retrieval(span) is expected


@pytest.mark.parametrize("span", [None, _Dict()])
def test_is_placeholder_retrieval_wants_an_exact_dict(m, span):
    with pytest.raises(TypeError, match="Argument 'span' has incorrect type"):
        m.TelvorContext._is_placeholder_retrieval(span)


STEP = {"name": "plan", "kind": "chain", "attributes": {}}


# Each case: the records of `_spans`; the indices that remain (None: nothing removed, and the
# list stays the same object).
@pytest.mark.parametrize(
    "records, kept",
    [
        pytest.param([retrieval(), retrieval(documents=REAL_DOCS)], [1], id="placeholder-removed"),
        pytest.param([retrieval(), retrieval()], None, id="only-placeholders"),
        pytest.param([retrieval(documents=REAL_DOCS)] * 2, None, id="only-real"),
        pytest.param([retrieval("kb"), retrieval("web", REAL_DOCS)], None, id="other-source"),
        pytest.param([retrieval(None), retrieval("kb", REAL_DOCS)], None, id="no-source"),
        pytest.param([retrieval(), STEP, retrieval(documents=REAL_DOCS), STEP, retrieval()],
                     [1, 2, 3], id="two-placeholders-others-kept-in-order"),
        pytest.param(
            [retrieval("other", **{"telvor.retrieval.source": "kb"}),
             retrieval("kb", REAL_DOCS, **{"telvor.retrieval.source": ""})],
            [1], id="telvor-source-first-then-source",
        ),
    ],
)
def test_deduplicate_retrieval_spans(ctx, records, kept):
    ctx._spans = original = list(records)
    ctx._deduplicate_retrieval_spans()
    if kept is None:
        assert ctx._spans is original and ctx._spans == records
    else:
        assert ctx._spans is not original and ctx._spans == [records[i] for i in kept]
        assert original == records  # the old list is left as it was


def test_a_failure_leaves_the_list_in_place(ctx):
    bad_docs = {"kind": "retriever", "attributes": {"source": "kb"},
                "output_data": {"documents": 5}}
    ctx._spans = original = [retrieval(), bad_docs]
    with pytest.raises(TypeError):
        ctx._deduplicate_retrieval_spans()
    assert ctx._spans is original and len(original) == 2


class _List(list):
    pass


class _KindGrowingTheList:
    """A kind that equals "retriever" and, at its first comparison, appends a record to `_spans`."""

    def __init__(self, spans, record):
        self.spans, self.record = spans, record

    def __eq__(self, other):
        if self.record is not None:
            self.spans.append(self.record)
            self.record = None
        return other == "retriever"

    __hash__ = None


@pytest.mark.parametrize("container", [list, _List])
@pytest.mark.parametrize(
    "kind, removed",
    [("retriever", True), (_Str("retriever"), True), ("retrievex", False), ("chain", False),
     (None, False)],
)
def test_retrieval_kind_and_list_type(ctx, container, kind, removed):
    # Kinds other than an exact text compare as the interpreter compares them; a `_spans` that is
    # not exactly a list is walked through its own iterator.
    records = [dict(retrieval(), kind=kind), dict(retrieval(documents=REAL_DOCS), kind=kind)]
    ctx._spans = container(records)
    ctx._deduplicate_retrieval_spans()
    assert list(ctx._spans) == (records[1:] if removed else records)


def test_a_record_appended_during_the_walk_is_seen(ctx):
    # The walk reads the list's length at each step, as the list's own iterator does.
    ctx._spans = spans = []
    growing = _KindGrowingTheList(spans, retrieval(documents=REAL_DOCS))
    spans.append({**retrieval(), "kind": growing})
    ctx._deduplicate_retrieval_spans()
    assert ctx._spans == [spans[1]] and ctx._spans is not spans
