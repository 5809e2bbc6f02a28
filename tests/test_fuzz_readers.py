"""Random and mutated configuration and state files: every read ends in one of its outcomes.

Whatever a file holds (broken JSON, wrong kinds, huge and tiny numbers, deep
nesting, full-width punctuation, undecodable bytes, nothing, a great deal),
read_param_file returns normally, sets param_is_ok as its outcome says, logs
exactly that outcome's messages and shows its console line. The expected
outcome comes from the runtime's json module (proof_helpers.expected_read).
"""
import contextlib
import io
import json
import os

import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import velmora
from conftest import FakeContext, seeded_g
from proof_helpers import PLAN_FIELDS, STATE_FIELDS, expected_read, fresh_folder, log_messages

CONFIG, STATE, LOG = "test_velmora_config.txt", "test_velmora_param.tmp", "test_velmora_log.log"
EXAMPLES = int(os.environ.get("VELMORA_FUZZ_EXAMPLES", "300"))
fuzz = settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=list(HealthCheck))

SPECIAL = '{}[]":,\\ \n\r\t“”，：｛｝【】' + "0123456789.eE-+" + "证券ETF"
huge_and_tiny = st.sampled_from([0, -0.0, 1e-320, 5e-324, 1e308, float("inf"), float("-inf"),
                                 float("nan"), 10 ** 30, -(10 ** 30), 2 ** 63, -(2 ** 63) - 1])
json_scalars = st.one_of(st.none(), st.booleans(), st.integers(), huge_and_tiny,
                         st.floats(allow_nan=True, allow_infinity=True),
                         st.text(alphabet=st.sampled_from(SPECIAL + "abc"), max_size=8))
json_values = st.recursive(json_scalars, lambda inner: st.one_of(
    st.lists(inner, max_size=3), st.dictionaries(st.text(max_size=4), inner, max_size=3)), max_leaves=6)
codes = st.one_of(st.sampled_from(["512880.SH", "512660.SH", "159915.SZ", ""]),
                  st.text(alphabet=st.sampled_from(SPECIAL + "SHZ"), max_size=10))


GOOD_VALUES = {"name": "证券ETF", "basePrice": 0.892, "upPrice": 1, "downPrice": 0.84, "upGridRate": 0.01,
               "downGridRate": 0.008, "oneGridAmount": 1000, "firstBuyFlag": "手工填写", "firstBuyGrids": 2,
               "planPositionAmount": 2000, "code": "512880.SH", "fallbackRate": 0.002, "reboundRate": 0.002,
               "max_price": 0, "min_price": 999999, "lastTradeType": "买入", "inflectPointRestart": "半坡重启",
               "lastCloseDate": "20000101", "lastClosePrice": 0}


@st.composite
def record_strategy(draw, fields):
    """A good record with a few fields spoiled: absent, null or of any kind."""
    record = {field: GOOD_VALUES[field] for field in fields}
    for field in draw(st.lists(st.sampled_from(fields), max_size=3)):
        spoil = draw(st.sampled_from(["absent", "null", "any"]))
        if spoil == "absent":
            record.pop(field, None)
        else:
            record[field] = None if spoil == "null" else draw(json_values)
    return record


def entries_text(records, ensure_ascii):
    return "".join('"%s":%s,\n' % (code, json.dumps(record, ensure_ascii=ensure_ascii))
                   for code, record in records.items())


@st.composite
def mutated(draw, base):
    """A text with a few characters deleted, inserted or replaced."""
    text = draw(base)
    for _ in range(draw(st.integers(0, 4))):
        if not text:
            break
        at = draw(st.integers(0, len(text) - 1))
        piece = draw(st.text(alphabet=st.sampled_from(SPECIAL), min_size=0, max_size=3))
        text = text[:at] + piece + text[at + draw(st.integers(0, 2)):]
    return text


def structured(fields, code_strategy=codes):
    records = st.dictionaries(code_strategy, record_strategy(fields), max_size=4)
    return st.builds(entries_text, records, st.booleans())


def file_bytes(fields):
    """File contents: structured and mutated entries, random texts, raw bytes, extremes."""
    texts = st.one_of(
        structured(fields),
        mutated(structured(fields)),
        st.text(alphabet=st.sampled_from(SPECIAL), max_size=60),
        st.text(max_size=40),
        st.sampled_from(["", " " * 9, " " * 10, "}" * 10, '"a":' + "[" * 100000 + "]" * 100000 + "},",
                         '"a":' + "{" * 5000 + "}" * 5000 + ",",
                         '"a":{"name":"' + "长" * 200000 + '"},',
                         '"a":{"upPrice":' + "9" * 5000 + "},"]),
    ).map(lambda text: text.encode("utf-8", "surrogatepass"))
    raw = st.one_of(st.binary(max_size=60), st.just(b"\xff\xfe\x00bad" * 3),
                    st.just('"a":{"name":"证'.encode("gb18030") + b'"},' * 5))
    return st.one_of(texts, raw)


SAVED_PLAN = ('"512880.SH":{"name":"证券ETF","basePrice":0.892,"upPrice":1,"downPrice":0.84,'
              '"upGridRate":0.01,"downGridRate":0.008,"oneGridAmount":1000,"firstBuyFlag":"手工填写",'
              '"firstBuyGrids":2,"planPositionAmount":2000},\n').encode()


def read_and_check(config_bytes, state_bytes):
    with fresh_folder():
        with open(CONFIG, "wb") as handle:
            handle.write(config_bytes)
        if state_bytes is not None:
            with open(STATE, "wb") as handle:
                handle.write(state_bytes)
        expected = expected_read(CONFIG, STATE)
        g = seeded_g()
        velmora.g = g
        console = io.StringIO()
        with contextlib.redirect_stdout(console):
            velmora.read_param_file(FakeContext(back_test=True))
        assert g["param_is_ok"] is expected.param_is_ok, expected
        assert log_messages(LOG) == expected.logs, expected
        lines = iter(console.getvalue().splitlines())
        assert all(line in lines for line in expected.console), (expected, console.getvalue()[-500:])
        if expected.name in ("state read", "state defaults"):
            assert all(code in g["otherParamObj"] for code in g["security"])
    return expected


@fuzz
@given(file_bytes(PLAN_FIELDS))
def test_any_configuration_file_ends_in_one_of_its_outcomes(content):
    event(read_and_check(content, None).name)


@fuzz
@given(file_bytes(STATE_FIELDS + ["lastCloseDate", "lastClosePrice"]), st.booleans())
def test_any_state_file_ends_in_one_of_its_outcomes(content, with_saved_code):
    # A state file only matters for codes the plan names; the saved plan names 512880.SH.
    if with_saved_code:
        content = content.replace(b'"":', b'"512880.SH":', 1)
    event(read_and_check(SAVED_PLAN, content).name)


@pytest.mark.parametrize("content", [
    b"", b"\x00" * 20, b"\xef\xbb\xbf" + SAVED_PLAN, SAVED_PLAN * 2000,
    SAVED_PLAN.replace(b"0.892", b"1e400"), SAVED_PLAN.replace(b"0.892", b"NaN"),
    SAVED_PLAN.replace(b"1000", b"9" * 4400), SAVED_PLAN.replace(b":", "：".encode(), 3),
    SAVED_PLAN.replace(b'"name":"\xe8\xaf\x81', b'"name":"\\ud800'),
    SAVED_PLAN.replace(b'"512880.SH"', b'"\\ud800"').replace(b'"name":"\xe8\xaf\x81\xe5\x88\xb8ETF",', b""),
], ids=["empty", "nul bytes", "byte-order mark", "2000 entries", "overflowing float", "NaN",
        "digits over the runtime's limit", "full-width colons", "lone surrogate in a name",
        "lone surrogate in a code without a name"])
def test_awkward_configuration_files(content):
    read_and_check(content, None)
