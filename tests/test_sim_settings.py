"""The settings records: defaults in one place, one name per value from the command line, the
Python API and the sweep file alike; the trade-kinds table with a visible default."""

import dataclasses

import matplotlib.pyplot as plt
import pytest

from sweep_texts import GENERATED, PLAN
from velmora_sim.broker import BUY, Trade
from velmora_sim.charts import _trade_markers
from velmora_sim.cli import build_parser, main, settings_from_args
from velmora_sim.kinds import OTHER, TRADE_KINDS, trade_kind
from velmora_sim.settings import Account, MarketRules, RunOptions, Settings, SettingsError, resolve
from velmora_sim.sweep.runs import expand
from velmora_sim.sweep.sweepfile import SweepFileError, load_sweep


@pytest.mark.parametrize("name, value, part", [
    ("cash", 50000.0, "account"),
    ("commission", 0.0003, "account"),
    ("min_commission", 5.0, "account"),
    ("days", 20, "options"),
    ("ticks_per_bar", 1, "options"),
    ("strategy", "other_module", "options"),
])
def test_a_field_given_by_name_lands_in_its_record(name, value, part):
    settings = resolve(**{name: value})
    assert getattr(getattr(settings, part), name) == value
    untouched = dataclasses.replace(settings, **{part: getattr(Settings(), part)})
    assert untouched == Settings()


def test_given_records_are_kept_and_single_fields_go_on_top():
    settings = resolve(account=Account(cash=5000.0, commission=0.0002), options=RunOptions(days=7), cash=6000.0)
    assert settings.account == Account(cash=6000.0, commission=0.0002)
    assert settings.options.days == 7


def test_an_unknown_setting_is_refused_by_name():
    with pytest.raises(TypeError, match="unknown setting 'cahs'"):
        resolve(cahs=1.0)


@pytest.mark.parametrize("kind, fields, name, problem", [
    (Account, {"commission": 2}, "commission", "2 is not a commission rate"),
    (Account, {"commission": 0.01}, "commission", "not a commission rate"),
    (Account, {"commission": -0.0001}, "commission", "not a commission rate"),
    (Account, {"cash": 0}, "cash", "must be greater than 0"),
    (Account, {"cash": float("nan")}, "cash", "expected a finite number"),
    (Account, {"min_commission": -5}, "min_commission", "must not be negative"),
    (Account, {"cash": True}, "cash", "expected a finite number"),
    (RunOptions, {"price_scale": 0}, "price_scale", "must be greater than 0"),
    (RunOptions, {"market_data": "heavy"}, "market_data", "expected 'light' or 'pandas'"),
])
def test_values_a_run_cannot_use_are_refused_with_the_field_named(kind, fields, name, problem):
    with pytest.raises(SettingsError) as caught:
        kind(**fields)
    assert caught.value.name == name and problem in str(caught.value)


def test_the_largest_commission_rate_below_the_bound_is_accepted():
    assert Account(commission=0.0099).commission == 0.0099


@pytest.mark.parametrize("command", ["backtest", "paper"])
def test_the_command_line_without_options_gives_the_defaults(command):
    assert settings_from_args(build_parser().parse_args([command])) == Settings()


@pytest.mark.parametrize("argv, part, name, value", [
    (["--cash", "50000"], "account", "cash", 50000.0),
    (["--commission", "0.0003"], "account", "commission", 0.0003),
    (["--min-commission", "5"], "account", "min_commission", 5.0),
    (["--out", "somewhere"], "options", "out_dir", "somewhere"),
    (["--no-progress"], "options", "progress", False),
    (["--no-report"], "options", "report", False),
    (["--no-console-log"], "options", "console_log", False),
    (["--module", "mine"], "options", "strategy", "mine"),
    (["--market-data", "pandas"], "options", "market_data", "pandas"),
    (["--price-scale", "0.001"], "options", "price_scale", 0.001),
    (["--gen-start", "2024-03-01"], "options", "gen_start", "2024-03-01"),
])
def test_each_command_line_option_sets_its_field(argv, part, name, value):
    settings = settings_from_args(build_parser().parse_args(["backtest", *argv]))
    assert getattr(getattr(settings, part), name) == value


@pytest.mark.parametrize("argv, name, value", [
    (["--no-t1"], "t_plus_1", False),
    (["--t0-codes", "512880.SH, 510300.SH"], "t0_codes", ("512880.SH", "510300.SH")),
    (["--lot-size", "1"], "lot_size", 1),
    (["--no-price-limits"], "price_limits", False),
    (["--code-limit", "600000.SH=0.05", "--code-limit", "513100.SH=0"], "limit_rates",
     {"600000.SH": 0.05, "513100.SH": 0.0}),
    (["--stamp-duty", "0.001"], "stamp_duty", 0.001),
])
def test_each_market_rule_option_sets_its_field(argv, name, value):
    rules = settings_from_args(build_parser().parse_args(["backtest", *argv])).rules
    assert getattr(rules, name) == value
    assert dataclasses.replace(rules, **{name: getattr(MarketRules(), name)}) == MarketRules()


def test_no_market_rules_turns_every_rule_off_and_single_options_still_apply():
    rules = settings_from_args(build_parser().parse_args(["backtest", "--no-market-rules", "--lot-size", "100"])).rules
    assert rules == dataclasses.replace(MarketRules().off(), lot_size=100)


@pytest.mark.parametrize("argv, name, value", [
    (["--ticks-per-bar", "1"], "ticks_per_bar", 1),
    (["--single-session"], "restart_daily", False),
])
def test_paper_options_set_their_fields(argv, name, value):
    settings = settings_from_args(build_parser().parse_args(["paper", *argv]))
    assert getattr(settings.options, name) == value


def test_a_commission_of_2_is_one_clear_error_and_no_run(tmp_path, capsys):
    out = tmp_path / "run"
    assert main(["backtest", "--commission", "2", "--out", str(out), "--no-progress"]) == 2
    err = capsys.readouterr().err
    assert err.startswith("velmora-sim: error: commission: 2.0 is not a commission rate")
    assert not out.exists()


def write_sweep(tmp_path, account):
    path = tmp_path / "sweep.toml"
    path.write_text(PLAN + GENERATED + account + "[vary]\nupGridRate = [0.01]\n", encoding="utf-8")
    return str(path)


def test_the_sweep_file_account_is_the_account_record(tmp_path):
    sweep = load_sweep(write_sweep(tmp_path, "[account]\ncash = 50000\nmin_commission = 5\n"))
    assert sweep.account == Account(cash=50000, min_commission=5)
    assert sweep.rules == MarketRules()
    (run, *_rest) = expand(sweep)
    assert run["account"] == dataclasses.asdict(Account(cash=50000, min_commission=5))


def test_the_sweep_file_market_table_sets_the_rules(tmp_path):
    sweep = load_sweep(write_sweep(tmp_path, '[market]\nt0_codes = ["512880.SH"]\nlot_size = 1\n'))
    assert sweep.rules == MarketRules(t0_codes=("512880.SH",), lot_size=1)
    (run, *_rest) = expand(sweep)
    assert run["rules"]["t0_codes"] == ("512880.SH",)


@pytest.mark.parametrize("account, key", [
    ("[market]\nlot_size = 0\n", "market.lot_size"),
    ("[market]\nt_plus_one = false\n", "market.t_plus_one"),
    ("[account]\ncommission = 2\n", "account.commission"),
    ("[account]\ncash = -1\n", "account.cash"),
    ("[account]\ncahs = 1\n", "account.cahs"),
])
def test_a_bad_sweep_account_names_its_key(tmp_path, account, key):
    with pytest.raises(SweepFileError) as caught:
        load_sweep(write_sweep(tmp_path, account))
    assert caught.value.key == key


# ---------------------------------------------------------------- trade kinds

@pytest.mark.parametrize("label, english", [
    ("velmora首次买入", "first buy"),
    ("velmora反弹买入", "rebound buy"),
    ("velmora底部横盘买入", "bottom buy"),
    ("velmora回落卖出", "fallback sell"),
])
def test_every_order_label_of_the_strategy_has_its_entry(label, english):
    kind = trade_kind(Trade(label=label).kind)
    assert (kind.label, kind.english) == (label, english)
    assert kind.marker != OTHER.marker


def test_a_kind_the_table_does_not_know_is_drawn_with_the_default_style():
    kind = trade_kind("手工买入")
    assert (kind.english, kind.marker, kind.colour) == ("other: 手工买入", OTHER.marker, OTHER.colour)
    fig, ax = plt.subplots()
    trades = [Trade(index=3, price=1.0, label="velmora首次买入", side=BUY),
              Trade(index=5, price=1.1, label="manual", side=BUY)]
    _trade_markers(ax, trades, 0, cjk=False)
    labels = [c.get_label() for c in ax.collections]
    plt.close(fig)
    assert labels == ["first buy (1)", "other: manual (1)"]
    assert len({k.kind for k in TRADE_KINDS}) == len(TRADE_KINDS)
