"""The trade journal velmora_trade_<code>.csv: its rows, their matching, a restart, a damaged file."""
import locale
import os
import subprocess
import sys

import pytest

import velmora
from conftest import console_lines
from velmora_sim import run_backtest, run_paper
from velmora_sim.roundtrips import JOURNAL_COLUMNS, check_journal, match_round_trips, read_journal

JOURNAL = "velmora_trade_512880.SH.csv"
HEADER = "    ".join(JOURNAL_COLUMNS)

# Two purchases, a sale that closes the newer one and half the older one, a sale of the rest.
TRADES = [
    ("2024-01-02 10:00:00", 1.0, 1000),
    ("2024-01-03 10:00:00", 0.99, 1000),
    ("2024-01-04 10:00:00", 1.01, -1500),
    ("2024-01-05 10:00:00", 1.02, -500),
]
ROWS = [
    # price, shares, amount, open cost, held, value, cumulative profit, status, closed buy time(s), amount, price
    ["1.0", "1000", "1000.0", "1000.0", "1000", "1000.0", "0.0", "进行中", "-", "-", "-"],
    ["0.99", "1000", "990.0", "1990.0", "2000", "1980.0", "-10.0", "进行中", "-", "-", "-"],
    # closes 1000 of 01-03 at 0.99 and 500 of 01-02 at 1.0: 1490 yuan, 0.9933 on average;
    # profit so far 1515 sold - 1990 bought + 505 held
    ["1.01", "1500", "1515.0", "500.0", "500", "505.0", "30.0", "进行中",
     "2024-01-03 10:00:00;2024-01-02 10:00:00", "1490.0", "0.9933"],
    ["1.02", "500", "510.0", "0.0", "0", "0.0", "35.0", "计划完成", "2024-01-02 10:00:00", "500.0", "1.0"],
]


def row(trade, fields, kind=None):
    time, _price, amount = trade
    kind = kind or ("卖出" if amount < 0 else "买入")
    return "    ".join(["512880.SH", "证券ETF", time, kind] + fields)


def expected_text():
    return "\n".join([HEADER] + [row(t, f) for t, f in zip(TRADES, ROWS)]) + "\n"


@pytest.fixture
def plans(workdir, shared_g):
    shared_g["paramObj"] = {"512880.SH": {"name": "证券ETF"}}
    return shared_g


def write(trades):
    for time, price, amount in trades:
        velmora.write_trade_rec("512880.SH", "证券ETF", time, price, amount)


def journal_text(workdir):
    with open(workdir / JOURNAL, encoding=locale.getpreferredencoding(False), newline="") as handle:
        return handle.read().replace(os.linesep, "\n")


def test_rows_are_worked_out_from_the_rows_before(plans, workdir, capsys):
    write(TRADES)
    assert journal_text(workdir) == expected_text()
    assert console_lines(capsys) == []


def test_a_restart_changes_nothing(plans, workdir):
    """Each half written by a fresh runtime that knows only the file."""
    script = ("import sys, velmora\n"
              "for t, p, a in eval(sys.argv[1]):\n"
              "    velmora.write_trade_rec('512880.SH', '证券ETF', t, p, a)\n")
    for half in (TRADES[:2], TRADES[2:]):
        subprocess.run([sys.executable, "-c", script, repr(half)], cwd=workdir, check=True,
                       env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert journal_text(workdir) == expected_text()


def test_the_journal_agrees_with_the_round_trip_matching(plans, workdir):
    write(TRADES)
    journal = read_journal(str(workdir / JOURNAL))
    trips = match_round_trips(journal.fills()).trips
    sales = [r for r in journal.rows if r["交易类型"] == "卖出"]
    for sale in sales:
        closing = [t for t in trips if t.sell_time == sale["交易时间"]]
        assert sale["对应买入时间"] == ";".join(t.buy_time for t in closing)
        assert float(sale["对应买入金额"]) == pytest.approx(sum(t.buy_amount for t in closing))
    assert sum(t.gross_profit for t in trips) == pytest.approx(float(journal.rows[-1]["累计盈亏"]))


@pytest.mark.parametrize("trades, held, kinds", [
    # a quantity written as a float makes the holding a float from then on
    ([("t1", 1.0, 1000.0), ("t2", 1.0, 1000)], ["1000.0", "2000.0"], ["1000.0", "1000"]),
    # 0 shares is a purchase of nothing: no open purchase, nothing for a sale to close
    ([("t1", 1.0, 0), ("t2", 1.0, -100)], ["0", "-100"], ["0", "100"]),
])
def test_quantities_keep_their_kind(plans, workdir, trades, held, kinds):
    write(trades)
    rows = read_journal(str(workdir / JOURNAL)).rows
    assert [r["持仓总份额"] for r in rows] == held
    assert [r["交易份额"] for r in rows] == kinds


def test_a_sale_beyond_the_open_purchases_is_recorded_without_a_purchase(plans, workdir, capsys):
    write(TRADES + [("2024-01-08 10:00:00", 1.03, -100)])
    last = read_journal(str(workdir / JOURNAL)).rows[-1]
    assert (last["持仓总份额"], last["计划状态"], last["对应买入时间"], last["对应买入金额"]) == ("-100", "计划完成",
                                                                                 "-", "-")
    assert last["累计盈亏"] == "35.0"      # the short 100 shares are valued at the trade price
    assert console_lines(capsys) == []


def test_a_new_journal_still_cannot_begin_with_a_sale(plans, workdir, capsys):
    velmora.write_trade_rec("512880.SH", "证券ETF", "t", 1.0, -100)
    assert console_lines(capsys) == ["证券ETF512880.SH首次必须是买入"]
    assert not (workdir / JOURNAL).exists()


def append_row_of_another_writer(workdir):
    """Another writer journals the third trade itself."""
    with open(workdir / JOURNAL, "a", encoding=locale.getpreferredencoding(False)) as handle:
        handle.write(row(TRADES[2], ROWS[2]) + "\n")


def replace_by_copy(workdir):
    """The file is replaced by a new one holding the same three rows."""
    other = workdir / "copy.csv"
    other.write_bytes((workdir / JOURNAL).read_bytes())
    append_row_of_another_writer(workdir)
    os.replace(workdir / JOURNAL, other)
    os.replace(other, workdir / JOURNAL)


@pytest.mark.parametrize("change", [append_row_of_another_writer, replace_by_copy])
def test_a_journal_changed_by_another_writer_is_read_again(plans, workdir, capsys, change):
    """The next row is worked out from the file as it stands, not as this process last left it
    (a damaged file of the same size written in place is in the test below)."""
    write(TRADES[:2])
    change(workdir)
    write(TRADES[3:])
    assert journal_text(workdir) == expected_text()
    assert console_lines(capsys) == []


def test_each_folder_keeps_its_own_journal(plans, workdir, monkeypatch):
    """The same file name in another working folder is another journal."""
    other = workdir / "other"
    other.mkdir()
    write(TRADES[:2])
    monkeypatch.chdir(other)
    write(TRADES[:1])
    monkeypatch.chdir(workdir)
    write(TRADES[2:])
    assert journal_text(workdir) == expected_text()
    assert journal_text(other) == "\n".join([HEADER, row(TRADES[0], ROWS[0])]) + "\n"


@pytest.mark.parametrize("header_text", [HEADER, HEADER + os.linesep])
def test_a_file_of_the_bare_header_is_a_journal_without_rows(plans, workdir, capsys, header_text):
    """The header line alone, as the file's own column names give it, with or without its line end."""
    (workdir / JOURNAL).write_bytes(header_text.encode(locale.getpreferredencoding(False)))
    write(TRADES)
    assert journal_text(workdir) == expected_text()
    assert console_lines(capsys) == []


def mutate_line(number, old, new):
    def change(text):
        lines = text.split("\n")
        lines[number - 1] = lines[number - 1].replace(old, new, 1)
        return "\n".join(lines)
    return change


DAMAGE = "交易记录文件./velmora_trade_512880.SH.csv已损坏（%s），本次交易未写入，请检查该文件"


@pytest.mark.parametrize("damage, why", [
    (lambda text: text[:-1], "最后一行不完整"),
    (mutate_line(1, "代码", "代 码"), "第1行不是交易记录的表头"),
    (mutate_line(3, "    买入", ""), "第3行应有15列，实有14列"),
    (mutate_line(2, "买入", "买"), "第2行的交易类型买不是买入或卖出"),
    (mutate_line(2, "    1.0    ", "    1,0    "), "第2行的交易价格或交易份额不是数字"),
    (mutate_line(3, "    1000    ", "    -1000    "), "第3行的交易价格或交易份额不是数字"),
    (mutate_line(3, "512880.SH", "159915.SZ"), "第3行的代码159915.SZ不是512880.SH"),
])
def test_a_damaged_journal_is_reported_and_left_as_it_is(plans, workdir, capsys, damage, why):
    write(TRADES[:2])
    path = workdir / JOURNAL
    damaged = damage(journal_text(workdir)).replace("\n", os.linesep).encode(locale.getpreferredencoding(False))
    path.write_bytes(damaged)
    console_lines(capsys)
    write(TRADES[2:3])
    assert console_lines(capsys) == [DAMAGE % why]
    assert path.read_bytes() == damaged


@pytest.mark.skipif(locale.getpreferredencoding(False).lower().replace("-", "") != "utf8",
                    reason="needs a system encoding that cannot decode every byte")
def test_a_journal_that_cannot_be_decoded_is_reported(plans, workdir, capsys):
    path = workdir / JOURNAL
    path.write_bytes(b"\xff\xfe\x00garbage\n")
    write(TRADES[:1])
    assert console_lines(capsys) == [
        "交易记录文件./velmora_trade_512880.SH.csv无法读取（UnicodeDecodeError），本次交易未写入"]
    assert path.read_bytes() == b"\xff\xfe\x00garbage\n"


@pytest.mark.parametrize("name, time, column", [
    ("证券\nETF", "2024-01-02 10:00:00", "名称"),
    ("证券ETF", "2024-01-02    10:00:00", "交易时间"),
    (" 证券ETF", "2024-01-02 10:00:00", "名称"),
    ("证券ETF", "2024-01-02 10:00:00\r", "交易时间"),
])
def test_a_field_that_would_break_the_row_is_refused(plans, workdir, capsys, name, time, column):
    velmora.write_trade_rec("512880.SH", name, time, 1.0, 100)
    assert console_lines(capsys) == ["交易记录未写入：" + column + "含换行、首尾空格或连续四个空格"]
    assert not (workdir / JOURNAL).exists()


@pytest.mark.parametrize("code, price, amount, error", [
    ("512880.SH", "1.0", 100, TypeError),
    ("512880.SH", 1.0, "100", TypeError),
    ("512880.SH", float("nan"), 100, ValueError),
    ("512880.SH", 1.0, float("inf"), ValueError),
    ("\ud800", 1.0, 100, Exception),
])
def test_arguments_that_are_not_a_trade_raise_an_ordinary_error(plans, workdir, code, price, amount, error):
    with pytest.raises(error):
        velmora.write_trade_rec(code, "证券ETF", "t", price, amount)
    assert list(workdir.iterdir()) == []


# ---------------------------------------------------------------- the substitute host and the example script

@pytest.mark.parametrize("run", [run_backtest, run_paper])
def test_every_run_folder_holds_the_journal_of_each_fill(tmp_path, run):
    result = run(days=8, seed=5, out_dir=str(tmp_path), strategy=velmora, progress=False, report=False)
    for code in result.summary["final_positions"]:
        trades = [t for t in result.trades if t.code == code]
        if not trades:
            continue
        journal = read_journal(str(tmp_path / ("velmora_trade_%s.csv" % code)))
        assert [(r["交易时间"], r["交易类型"], float(r["交易价格"]), int(r["交易份额"])) for r in journal.rows] == [
            (t.time, "买入" if t.side == 23 else "卖出", t.price, t.quantity) for t in trades]
        assert int(journal.rows[-1]["持仓总份额"]) == result.summary["final_positions"][code]["shares"]
    assert result.summary["journal"] == {"journals": 2, "agrees": True, "problems": []}


def test_the_journal_check_finds_a_row_that_differs_from_the_matching(plans, workdir):
    write(TRADES)
    fills = read_journal(str(workdir / JOURNAL)).fills()
    assert check_journal(str(workdir / JOURNAL), fills) == []
    text = journal_text(workdir).replace("2024-01-03 10:00:00;2024-01-02 10:00:00", "2024-01-02 10:00:00")
    (workdir / JOURNAL).write_text(text, encoding=locale.getpreferredencoding(False))
    [problem] = check_journal(str(workdir / JOURNAL), fills)
    assert "line 4: closes 2024-01-02 10:00:00, the matching says 2024-01-03 10:00:00;2024-01-02 10:00:00" in problem
    assert "fills of the code" in check_journal(str(workdir / JOURNAL), fills[:3])[0]


def test_the_example_host_script_journals_a_fill(plans, workdir, monkeypatch):
    import runpy

    from velmora_sim.broker import SELL, Order, OrderReport
    script = runpy.run_path(os.path.join(os.path.dirname(__file__), "..", "examples", "host_strategy.py"))
    monkeypatch.setattr(velmora, "order_callback", lambda *args: None)   # the plan side is tested elsewhere
    for side, label, quantity in ((23, "velmora首次买入", 2000), (SELL, "velmora回落卖出", 1000)):
        order = Order(1, "512880.SH", side, quantity, label, 5, 0, "2024-01-02 10:31:00", 1.0)
        script["order_callback"](None, OrderReport(order, "证券ETF", 56, traded_price=1.0, traded=quantity))
    rows = read_journal(str(workdir / JOURNAL)).rows
    assert [(r["交易时间"], r["交易类型"], r["交易份额"], r["持仓总份额"]) for r in rows] == [
        ("20240102 103100", "买入", "2000", "2000"), ("20240102 103100", "卖出", "1000", "1000")]


def _strptime_reading(text):
    """A trade time read by trying each known form with strptime: what parse_time must agree with."""
    import datetime as dt

    from velmora_sim.roundtrips import TIME_FORMATS
    for form in TIME_FORMATS:
        try:
            return dt.datetime.strptime(str(text).strip(), form)
        except ValueError:
            continue
    return None


@pytest.mark.parametrize("text", [
    "2024-01-02 09:31:00", " 2024-02-29 15:00:00 ", "2023-02-29 10:00:00", "2024-13-01 10:00:00",
    "2024-01-02 24:00:00", "2024-01-02T09:31:00", "2024-01-02 09:31", "2024-1-2 9:31:00", "20240102 093100",
    "20240102", "2024-01-02 09:31:00.5", "2024-01-02 09:31:00+08:00", "２０２４-01-02 09:31:00", "", "nonsense",
    20240102,
])
def test_trade_times_read_as_strptime_reads_them(text):
    from velmora_sim.roundtrips import parse_time
    assert parse_time(text) == _strptime_reading(text)
