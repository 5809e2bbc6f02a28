"""Parameter writer: both files rewritten whole, atomically, in the reader's format."""
import errno
import os

import pytest

import velmora
from conftest import SAMPLE_PLAN_LINES, FakeContext, console_lines, default_state

PLAN_880 = {"name": "证券ETF", "basePrice": 0.892, "upPrice": 1, "downPrice": 0.84,
            "upGridRate": 0.01, "downGridRate": 0.008, "oneGridAmount": 1000,
            "firstBuyFlag": "手工填写", "firstBuyGrids": 2, "planPositionAmount": 2000}
PLAN_660 = {"name": "军工ETF", "basePrice": 1.067, "upPrice": 1.3, "downPrice": 1.041,
            "upGridRate": 0.01, "downGridRate": 0.008, "oneGridAmount": 1000,
            "firstBuyFlag": "手工填写", "firstBuyGrids": 3, "planPositionAmount": 3000}
DEFAULT_STATE_LINE = ('"512880.SH":{"code":"512880.SH","fallbackRate":0.002,"reboundRate":0.002,'
                      '"max_price":0,"min_price":999999,"lastTradeType":"买入",'
                      '"inflectPointRestart":"半坡重启","lastCloseDate":"20000101",'
                      '"lastClosePrice":0},\n')


@pytest.fixture
def plans(shared_g):
    shared_g["security"] = ["512880.SH", "512660.SH"]
    shared_g["paramObj"] = {"512880.SH": dict(PLAN_880), "512660.SH": dict(PLAN_660)}
    shared_g["otherParamObj"] = {code: default_state(code) for code in shared_g["security"]}
    return shared_g


def saved(workdir, name):
    return (workdir / name).read_text()


def config_line(workdir):
    return saved(workdir, "test_velmora_config.txt").splitlines()[0]


def test_sample_values_are_written_as_the_sample(workdir, plans, context, capsys):
    velmora.write_param_file(context)
    assert saved(workdir, "test_velmora_config.txt") == SAMPLE_PLAN_LINES
    assert saved(workdir, "test_velmora_param.tmp").splitlines(True)[0] == DEFAULT_STATE_LINE
    assert console_lines(capsys) == SAMPLE_PLAN_LINES.splitlines() + ["", "参数保存成功"]


@pytest.mark.parametrize("back_test, names", [
    (True, ["test_velmora_config.txt", "test_velmora_param.tmp"]),
    # a live session holds the folder's lock file
    (False, ["velmora.lock", "velmora_config.txt", "velmora_param.tmp"]),
])
def test_file_names_follow_back_test_flag(workdir, plans, back_test, names):
    velmora.write_param_file(FakeContext(back_test=back_test))
    assert sorted(p.name for p in workdir.iterdir()) == names


def test_empty_list_writes_empty_files(workdir, plans, context, capsys):
    plans["security"] = []
    velmora.write_param_file(context)
    assert saved(workdir, "test_velmora_config.txt") == ""
    assert saved(workdir, "test_velmora_param.tmp") == ""
    assert console_lines(capsys) == ["", "参数保存成功"]


@pytest.mark.parametrize("field, value, written", [
    ("basePrice", 1, '"basePrice":1,'),
    ("basePrice", 1.0, '"basePrice":1.0,'),
    ("basePrice", 0.1 + 0.2, '"basePrice":0.30000000000000004,'),
    ("basePrice", 1e-05, '"basePrice":1e-05,'),
    ("basePrice", -2, '"basePrice":-2,'),
    ("downGridRate", -0.008, '"downGridRate":0.008,'),
    ("downGridRate", -1, '"downGridRate":1,'),
    ("name", "证券ETF：A“B”，C", '"name":"证券ETF\\uff1aA\\u201cB\\u201d\\uff0cC",'),
    ("name", 'say "hi"\\', '"name":"say \\"hi\\"\\\\",'),
    ("name", "a\nb\tc", '"name":"a\\u000ab\\u0009c",'),
    ("basePrice", float("inf"), '"basePrice":Infinity,'),
    ("basePrice", float("nan"), '"basePrice":NaN,'),
    ("basePrice", None, '"basePrice":null,'),
    ("firstBuyGrids", True, '"firstBuyGrids":true,'),
])
def test_value_forms(workdir, plans, context, field, value, written):
    plans["paramObj"]["512880.SH"][field] = value
    velmora.write_param_file(context)
    assert written in config_line(workdir) + ","


def set_to(field, value):
    return lambda g: g["paramObj"]["512880.SH"].__setitem__(field, value)


def set_all(**fields):
    return lambda g: g["paramObj"]["512880.SH"].update(fields)


def mutate_name(g):
    g["paramObj"]["512880.SH"]["name"].append("b")


def swap_codes(g):
    g["security"].reverse()


def replace_record(g):
    g["paramObj"]["512880.SH"] = dict(PLAN_880, basePrice=0.5)


# Each save after a change shows the change, however small, even though the
# unchanged lines of earlier saves are not built again.
@pytest.mark.parametrize("first, change, written", [
    (set_to("basePrice", 2000.0), set_to("basePrice", 2000), '"basePrice":2000,'),
    (set_to("basePrice", 1), set_to("basePrice", 1.0), '"basePrice":1.0,'),
    (set_to("basePrice", 0.0), set_to("basePrice", -0.0), '"basePrice":-0.0,'),
    (set_to("basePrice", 0.3), set_to("basePrice", 0.1 + 0.2), '"basePrice":0.30000000000000004,'),
    (set_to("firstBuyGrids", True), set_to("firstBuyGrids", 1), '"firstBuyGrids":1,'),
    (set_to("downGridRate", -0.008), set_to("downGridRate", -0.009), '"downGridRate":0.009,'),
    (set_to("name", ["a"]), mutate_name, '"name":"[\'a\', \'b\']",'),
    (set_to("name", "证券ETF"), set_to("name", "证券ETF2"), '"name":"证券ETF2",'),
    # an earlier value of the same bits but another object, then a change after it
    (set_all(basePrice=0.892, upPrice=1.0), set_all(basePrice=float("0.892"), upPrice=1.5),
     '"basePrice":0.892,"upPrice":1.5,'),
    (set_to("basePrice", 0.892), replace_record, '"basePrice":0.5,'),
    (set_to("basePrice", 0.892), swap_codes, '"name":"军工ETF",'),
])
def test_a_save_after_a_change_shows_it(workdir, plans, context, capsys, first, change, written):
    first(plans)
    velmora.write_param_file(context)
    change(plans)
    capsys.readouterr()
    velmora.write_param_file(context)
    assert written in config_line(workdir) + ","
    assert console_lines(capsys)[0] == config_line(workdir)


class Record(dict):
    pass


def fresh_keys(record):
    """Keys equal to the field names but made at run time: not the interned texts."""
    return {"".join(list(key)): value for key, value in record.items()}


def put_back(record):
    record = dict(record)
    second = list(record)[1]
    record[second] = record.pop(second)   # deleted and added again: now the last entry
    return record


def with_extras(record):
    laid_out = {}
    for key, value in record.items():
        laid_out["x" + key] = "extra"
        laid_out[key] = value
    return laid_out


# However a record holds its entries, the file shows the fields in their order
# with the record's values.
@pytest.mark.parametrize("lay_out", [
    dict, lambda record: dict(reversed(list(record.items()))), fresh_keys, put_back, with_extras,
    Record,
], ids=["in order", "reversed", "keys made at run time", "one put back", "extra entries", "a dict subclass"])
def test_records_in_any_layout_are_written_alike(workdir, plans, context, lay_out):
    velmora.write_param_file(context)
    expected = {name: saved(workdir, name) for name in ("test_velmora_config.txt", "test_velmora_param.tmp")}
    for table in ("paramObj", "otherParamObj"):
        plans[table] = {code: lay_out(record) for code, record in plans[table].items()}
    plans["paramObj"]["512880.SH"]["basePrice"] = 0.893
    plans["otherParamObj"]["512660.SH"]["max_price"] = 1.25
    velmora.write_param_file(context)
    assert saved(workdir, "test_velmora_config.txt") == \
        expected["test_velmora_config.txt"].replace('"basePrice":0.892', '"basePrice":0.893')
    assert saved(workdir, "test_velmora_param.tmp").splitlines()[1] == \
        expected["test_velmora_param.tmp"].splitlines()[1].replace('"max_price":0,', '"max_price":1.25,')


def test_state_lines_follow_each_change(workdir, plans, context):
    state = plans["otherParamObj"]["512660.SH"]
    lines = []
    for max_price in (0, 1.25, 1.25, 1.5, 1.25, 0):
        state["max_price"] = max_price
        velmora.write_param_file(context)
        lines.append(saved(workdir, "test_velmora_param.tmp").splitlines()[1])
    assert ['"max_price":%r,' % v in line for line, v in zip(lines, (0, 1.25, 1.25, 1.5, 1.25, 0))] == [True] * 6


# Each save writes and shows the plan as it stands, whether an earlier value is
# the very object of the last save, a float of the same bits, or another value;
# the texts alternate between plans of one length that differ only inside.
def test_plan_lines_follow_changes_after_values_of_the_same_bits(workdir, plans, context, capsys):
    plan = plans["paramObj"]["512880.SH"]
    steps = [("0.892", 0.84), ("0.892", 0.85), ("0.892", 0.85), ("0.893", 0.85), ("0.893", 0.84),
             ("0.892", 0.84), ("0.893", 0.84)]
    for base, down in steps:
        plan["basePrice"], plan["downPrice"] = float(base), down
        capsys.readouterr()
        velmora.write_param_file(context)
        assert '"basePrice":%s,"upPrice":1,"downPrice":%r,' % (base, down) in config_line(workdir)
        assert console_lines(capsys)[:2] == saved(workdir, "test_velmora_config.txt").splitlines()


def test_only_listed_codes_and_fields_are_written(workdir, plans, context):
    plans["paramObj"]["512880.SH"]["firstBuyAmount"] = 2000
    plans["otherParamObj"]["512880.SH"]["extra"] = 1
    plans["security"] = ["512660.SH"]
    velmora.write_param_file(context)
    config = saved(workdir, "test_velmora_config.txt")
    assert config == SAMPLE_PLAN_LINES.splitlines(True)[1]
    assert saved(workdir, "test_velmora_param.tmp").startswith('"512660.SH":{"code":"512660.SH",')
    assert "firstBuyAmount" not in config


def test_state_line_writes_the_records_own_code(workdir, plans, context):
    plans["otherParamObj"]["512880.SH"]["code"] = "other"
    velmora.write_param_file(context)
    assert saved(workdir, "test_velmora_param.tmp").startswith('"512880.SH":{"code":"other",')


@pytest.mark.parametrize("table, code, shown", [
    ("paramObj", "512660.SH", []),
    # the configuration text is printed before the state text is built
    ("otherParamObj", "512880.SH", SAMPLE_PLAN_LINES.splitlines() + [""]),
])
def test_missing_record_or_field_fails_and_keeps_files(workdir, plans, context, capsys, table,
                                                       code, shown):
    velmora.write_param_file(context)
    before = {p.name: p.read_text() for p in workdir.iterdir()}
    capsys.readouterr()
    del plans[table][code]["name" if table == "paramObj" else "min_price"]
    with pytest.raises(KeyError):
        velmora.write_param_file(context)
    assert {p.name: p.read_text() for p in workdir.iterdir()} == before
    assert console_lines(capsys) == shown


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text form")


class Meddler:
    """A name whose text form changes the record it is read from."""

    def __init__(self, record, change):
        self.record, self.change = record, change

    def __str__(self):
        self.change(self.record)
        return "meddler"


def rebuilt_reversed(record):
    items = list(record.items())
    record.clear()
    record.update(reversed(items))
    record["basePrice"] = 0.5


# Fields are read in the written order, each after the one before is written:
# the text of one may change the record, and the next field is read as it is then.
@pytest.mark.parametrize("change, outcome", [
    (lambda record: record.__setitem__("basePrice", 0.5), '"basePrice":0.5,'),
    (rebuilt_reversed, '"basePrice":0.5,'),
    (lambda record: record.pop("basePrice"), KeyError),
])
def test_a_field_read_after_its_record_changed_shows_the_change(workdir, plans, context, change, outcome):
    record = plans["paramObj"]["512880.SH"]
    record["name"] = Meddler(record, change)
    if outcome is KeyError:
        with pytest.raises(KeyError):
            velmora.write_param_file(context)
        return
    velmora.write_param_file(context)
    assert '"name":"meddler",' + outcome in config_line(workdir) + ","


@pytest.fixture
def stored(workdir, plans, context):
    """Both files saved once; returns their contents."""
    velmora.write_param_file(context)
    plans["paramObj"]["512880.SH"]["basePrice"] = 0.9
    return {p.name: p.read_text() for p in workdir.iterdir()}


def files_now(workdir):
    return {p.name: p.read_text() for p in workdir.iterdir()}


def test_value_without_text_form_leaves_files_whole(workdir, plans, context, stored):
    plans["otherParamObj"]["512660.SH"]["lastCloseDate"] = Unprintable()
    with pytest.raises(RuntimeError):
        velmora.write_param_file(context)
    assert files_now(workdir) == stored


def fail_move(monkeypatch, number):
    """os.replace that fails at its n-th call, as a disk error between the moves would."""
    real_replace = os.replace
    moves = []

    def replace(src, dst):
        moves.append(dst)
        if len(moves) == number:
            raise OSError(errno.EIO, "disk gone", src)
        real_replace(src, dst)

    monkeypatch.setattr(os, "replace", replace)
    return real_replace


@pytest.mark.parametrize("failing_move, finished", [(1, False), (2, True), (3, True)],
                         ids=["commit fails", "second file fails", "first file fails"])
def test_error_between_moves_is_settled_by_the_next_read(workdir, plans, context, stored, monkeypatch,
                                                         capsys, failing_move, finished):
    plans["otherParamObj"]["512880.SH"]["max_price"] = 1.5
    real_replace = fail_move(monkeypatch, failing_move)
    capsys.readouterr()
    with pytest.raises(OSError):
        velmora.write_param_file(context)
    assert "参数保存成功" not in console_lines(capsys)
    monkeypatch.setattr(os, "replace", real_replace)

    g = reread(workdir, context)
    assert g["paramObj"]["512880.SH"]["basePrice"] == (0.9 if finished else 0.892)
    assert g["otherParamObj"]["512880.SH"]["max_price"] == (1.5 if finished else 0)
    assert set(files_now(workdir)) == set(stored)   # no temporary file left behind


def test_save_after_an_error_between_moves_finishes_it_first(workdir, plans, context, stored,
                                                             monkeypatch):
    plans["otherParamObj"]["512880.SH"]["max_price"] = 1.5
    real_replace = fail_move(monkeypatch, 2)
    with pytest.raises(OSError):
        velmora.write_param_file(context)
    monkeypatch.setattr(os, "replace", real_replace)
    plans["paramObj"]["512660.SH"]["basePrice"] = 1.1
    velmora.write_param_file(context)
    g = reread(workdir, context)
    assert g["paramObj"]["512880.SH"]["basePrice"] == 0.9
    assert g["paramObj"]["512660.SH"]["basePrice"] == 1.1
    assert g["otherParamObj"]["512880.SH"]["max_price"] == 1.5
    assert set(files_now(workdir)) == set(stored)


def test_failing_live_write_leaves_files_whole(workdir, plans, live_context, monkeypatch):
    velmora.write_param_file(live_context)
    before = files_now(workdir)
    plans["paramObj"]["512880.SH"]["basePrice"] = 0.9

    def broken_fsync(fd):
        raise OSError("write failed")

    monkeypatch.setattr(os, "fsync", broken_fsync)
    with pytest.raises(OSError):
        velmora.write_param_file(live_context)
    assert files_now(workdir) == before


# Saved and read again: the next start begins from the same records.

def reread(workdir, context):
    g = {}
    velmora.g = g
    velmora.read_param_file(context)
    return g


def test_sample_read_and_saved_is_unchanged(workdir, shared_g, context):
    (workdir / "test_velmora_config.txt").write_text(SAMPLE_PLAN_LINES)
    velmora.read_param_file(context)
    velmora.write_param_file(context)
    assert (workdir / "test_velmora_config.txt").read_bytes() == SAMPLE_PLAN_LINES.encode()


@pytest.mark.parametrize("field, value", [
    ("basePrice", 1), ("basePrice", 1.0), ("basePrice", 0.1 + 0.2), ("basePrice", 1e-05),
    ("basePrice", 1e16), ("basePrice", -0.0), ("planPositionAmount", 10 ** 30),
    ("name", "证券ETF"), ("name", "沪深300ETF（华泰）"), ("firstBuyFlag", "自动买入"),
    ("name", "证券ETF：A“B”，C"), ("name", 'q"uo\\te'), ("name", "line\nbreak\x01"),
    ("basePrice", float("inf")), ("basePrice", float("-inf")),
])
def test_saved_values_read_back_with_their_kind(workdir, plans, context, field, value):
    plans["paramObj"]["512660.SH"][field] = value
    plans["otherParamObj"]["512660.SH"]["lastTradeType"] = value
    velmora.write_param_file(context)
    g = reread(workdir, context)
    for table, key in (("paramObj", field), ("otherParamObj", "lastTradeType")):
        got = g[table]["512660.SH"][key]
        assert (got, type(got)) == (value, type(value))
        assert str(got) == str(value)   # -0.0 keeps its sign


def test_nan_reads_back_as_nan(workdir, plans, context):
    plans["otherParamObj"]["512880.SH"]["max_price"] = float("nan")
    velmora.write_param_file(context)
    got = reread(workdir, context)["otherParamObj"]["512880.SH"]["max_price"]
    assert got != got


def test_round_trip_drops_what_is_not_saved(workdir, plans, context):
    plans["paramObj"]["512880.SH"].update(downGridRate=-0.008, firstBuyAmount=2000)
    plans["security"] = ["512880.SH"]
    velmora.write_param_file(context)
    g = reread(workdir, context)
    assert g["security"] == ["512880.SH"]
    assert g["paramObj"] == {"512880.SH": dict(PLAN_880)}
    assert g["otherParamObj"] == {"512880.SH": default_state("512880.SH")}
