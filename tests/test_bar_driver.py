"""The bar driver: idling, once per bar time, the live filter and the closing window."""
import json

import pytest

import velmora
from conftest import FakeContext, FakeHost, console_lines, default_state, plan_record, seeded_g

DASHES = "-" * 60


def idle_g(**overrides):
    """A dictionary past its opening work, with nothing under management."""
    fields = dict(first_run=False, security=[], paramObj={}, otherParamObj={})
    fields.update(overrides)
    return seeded_g(**fields)


@pytest.mark.parametrize("back_test, last_bar, when, expected", [
    # live: only the newest bar, and nothing before 09:33
    (False, False, "2023-06-12 10:00:00", []),
    (False, True, "2023-06-12 09:00:00", []),
    (False, True, "2023-06-12 09:32:00", []),
    (False, True, "2023-06-12 09:33:00", [DASHES]),
    (False, True, "2023-06-12  9:32:00", []),       # int(" 9") is 9, as in the runtime
    (False, True, "2023-06-12 14:+8:00", [DASHES]),  # int("+8") is 8
    (False, True, "2023-06-12 14:55:00", [DASHES]),
    (False, True, "2023-06-12 14:56:00", ["2023-06-12 14:56:00这段时间不交易"]),
    (False, True, "2023-06-12 14:59:00", ["2023-06-12 14:59:00这段时间不交易"]),
    (False, True, "2023-06-12 15:00:00", ["2023-06-12 15:00:00这段时间不交易"]),
    (False, True, "2023-06-12 15:59:00", ["2023-06-12 15:59:00这段时间不交易"]),
    # back-test: every bar, the opening minutes included
    (True, False, "2023-06-12 09:30:00", [DASHES]),
    (True, False, "2023-06-12 09:32:00", [DASHES]),
    (True, False, "2023-06-12 14:55:00", [DASHES]),
    (True, False, "2023-06-12 14:57:00", ["2023-06-12 14:57:00这段时间不交易"]),
    (True, False, "2023-06-12 15:30:00", ["2023-06-12 15:30:00这段时间不交易"]),
])
def test_time_rules(capsys, back_test, last_bar, when, expected):
    context = FakeContext(back_test=back_test)
    context.last_bar = last_bar
    g = idle_g()
    FakeHost(context).bar(g, when)
    assert console_lines(capsys) == expected
    assert g["barDatetime"] == when and g["last_time"] == when
    assert g["first_run_for_test"] is (expected != [DASHES])


def test_live_filter_asks_is_last_bar_only_when_live(capsys):
    for back_test, asked in [(True, 0), (False, 1)]:
        context = FakeContext(back_test=back_test)
        FakeHost(context).bar(idle_g(), "2023-06-12 10:00:00")
        assert len(context.calls_to("is_last_bar")) == asked


def test_bar_time_comes_from_barpos_through_the_host(host):
    host.bar(idle_g(), "2023-06-12 10:00:00")
    assert host.context.calls_to("get_bar_timetag") == [((0,), {})]


def test_repeated_bar_time_prints_nothing_and_changes_nothing(capsys, host):
    g = idle_g()
    host.bar(g, "2023-06-12 10:00:00")
    capsys.readouterr()
    g["first_run_for_test"] = True
    host.bar(g, "2023-06-12 10:00:00")
    assert console_lines(capsys) == []
    assert g["first_run_for_test"] is True
    host.bar(g, "2023-06-12 10:01:00")
    assert console_lines(capsys) == [DASHES]


def test_filtered_live_bar_is_not_looked_at_again(capsys, live_host):
    g = idle_g()
    live_host.context.last_bar = False
    live_host.bar(g, "2023-06-12 10:00:00")
    live_host.context.last_bar = True
    live_host.context.bar_times.append("2023-06-12 10:00:00")
    live_host.context.barpos = 1
    velmora.handlebar(live_host.context, g, live_host.timetag_to_datetime, live_host.account,
                      live_host.passorder, live_host.get_trade_detail_data)
    assert console_lines(capsys) == []


@pytest.mark.parametrize("flags, line", [
    ({"param_is_ok": False}, "参数错误！"),
    ({"param_is_ok": False, "plan_completed": True}, "参数错误！"),
    ({"plan_completed": True}, "休眠：所有计划完成"),
])
def test_idle_flags_print_their_line_on_every_call(capsys, host, flags, line):
    g = idle_g(**flags)
    for minute in range(3):
        host.bar(g, "2023-06-12 10:0%d:00" % minute)
        host.bar(g, "2023-06-12 10:0%d:00" % minute)
    assert console_lines(capsys) == [line] * 6
    assert "barDatetime" not in g and g["last_time"] == ""


def test_error_in_the_code_loop_keeps_last_time_and_skips_the_dashes(capsys, host):
    g = idle_g(security=["512880.SH"])
    with pytest.raises(KeyError):
        host.bar(g, "2023-06-12 10:00:00")
    assert console_lines(capsys) == ["NO:1"]
    assert g["last_time"] == "2023-06-12 10:00:00"
    assert g["first_run_for_test"] is True


def test_a_new_dictionary_replaces_the_old_one(host):
    first, second = idle_g(), idle_g()
    host.bar(first, "2023-06-12 10:00:00")
    assert velmora.g is first
    host.bar(second, "2023-06-12 10:01:00")
    assert velmora.g is second
    velmora.delSecurity("x")
    assert first["security"] == [] and second["security"] == [] and second["security"] is not first["security"]


@pytest.mark.parametrize("codes, removed, left", [
    (["a", "b", "a", "c"], "a", ["b", "c"]),
    (["a", "b"], "z", ["a", "b"]),
    ([], "a", []),
])
def test_del_security_makes_a_new_list(codes, removed, left):
    g = idle_g(security=codes)
    velmora.g = g
    velmora.delSecurity(removed)
    assert g["security"] == left
    assert g["security"] is not codes


class AskingOrder(FakeContext):
    """Remembers which of the bar-time attributes were asked for, in order."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.asked = []

    def __getattribute__(self, name):
        if name in ("barpos", "get_bar_timetag"):
            object.__getattribute__(self, "asked").append(name)
        return object.__getattribute__(self, name)


def test_bar_index_is_read_before_its_tag_is_asked(capsys):
    context = AskingOrder(back_test=True)
    host = FakeHost(context)
    context.bar_times.append("2023-06-12 10:00:00")
    velmora.handlebar(context, idle_g(), host.timetag_to_datetime, host.account,
                      host.passorder, host.get_trade_detail_data)
    assert context.asked == ["barpos", "get_bar_timetag"]


def test_plan_is_looked_up_before_the_state(capsys, host):
    class Tables(dict):
        def __init__(self, log, label):
            super().__init__()
            self.log, self.label = log, label

        def __missing__(self, code):
            self.log.append(self.label)
            raise KeyError(code)

    looked = []
    g = idle_g(security=["512880.SH"], paramObj=Tables(looked, "plan"),
               otherParamObj=Tables(looked, "state"))
    with pytest.raises(KeyError):
        host.bar(g, "2023-06-12 10:00:00")
    assert looked == ["plan"]


@pytest.mark.parametrize("when, opening", [
    ("2023-06-12 09:32:00", False),
    ("2023-06-12 09:33:00", True),
])
def test_live_opening_work_waits_for_0933(workdir, capsys, when, opening):
    context = FakeContext(back_test=False)
    g = idle_g(first_run=True, param_is_ok=True)
    FakeHost(context).bar(g, when)
    assert (g["first_run"] is False) is opening


def test_unreadable_hour_ends_the_call_after_last_time_is_set(capsys, host):
    g = idle_g()
    with pytest.raises(ValueError):
        host.bar(g, "2023-06-12 9:33:00")    # int("9:") fails
    assert g["last_time"] == "2023-06-12 9:33:00"
    assert console_lines(capsys) == []


def config_line(code, record):
    return '"%s":%s,\n' % (code, json.dumps(record, ensure_ascii=False))


STATE_WITHOUT_CODE = {k: v for k, v in default_state("512880.SH").items() if k != "code"}


@pytest.mark.parametrize("config, state", [
    (None, None),                                                    # first start: no file
    (b"\xff\xfe not a text", None),                                  # a file that does not decode
    (config_line("512880.SH", plan_record()), config_line("512880.SH", STATE_WITHOUT_CODE)),
    (config_line("512880.SH", plan_record(upPrice=0.8, downPrice=0.8)), None),  # limits reversed
])
def test_rejected_read_ends_the_first_bar_after_the_opening_work(workdir, capsys, config, state):
    for name, text in [("test_velmora_config.txt", config), ("test_velmora_param.tmp", state)]:
        if text is not None:
            (workdir / name).write_bytes(text if isinstance(text, bytes) else text.encode())
    context = FakeContext(back_test=True)
    host = FakeHost(context)
    g = seeded_g()
    host.bar(g, "2023-06-12 10:00:00")
    lines = console_lines(capsys)
    assert g["param_is_ok"] is False
    assert lines[-1] == "('2023-06-12 10:00:00', '盘前处理完成\\n')"
    assert context.calls_to("get_market_data") == [] and host.orders == []
    assert g["first_run_for_test"] is True
    host.bar(g, "2023-06-12 10:01:00")
    assert console_lines(capsys) == ["参数错误！"]


class ClockText(str):
    """A bar time whose hour and minute slices are whatever integers the test gives."""

    def __new__(cls, text, hour, minute):
        made = super().__new__(cls, text)
        made.fields = {11: hour, 14: minute}
        return made

    def __getitem__(self, index):
        if isinstance(index, slice) and index.start in self.fields:
            return self.fields[index.start]
        return super().__getitem__(index)


@pytest.mark.parametrize("back_test, hour, minute, expected", [
    (True, 10**40, 0, [DASHES]),                       # an hour beyond any clock: trading time
    (True, 14, 10**40, ["T这段时间不交易"]),            # 14:(huge) lies after 14:55
    (False, 9, -(10**40), []),                         # 09:(huge negative) lies before 09:33
    (True, -(10**40), 10**40, [DASHES]),
])
def test_huge_clock_figures_compare_as_the_runtime_compares_them(capsys, back_test, hour, minute,
                                                                 expected):
    context = FakeContext(back_test=back_test)
    FakeHost(context).bar(idle_g(), ClockText("T", hour, minute))
    assert console_lines(capsys) == expected

