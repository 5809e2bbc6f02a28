"""Sweep files: what a run set is made of, its keys, and the errors of bad files."""

import json
import re
import shutil

import pytest

from sweep_texts import GENERATED, PLAN
from velmora_sim.sample import parse_plan
from velmora_sim.sweep.runs import expand, finish_record, plan_line
from velmora_sim.sweep.sweepfile import SweepFileError, load_sweep

BAR_CSV = "dt,open,high,low,close,vol\n2024-01-02 09:31:00,1,1,1,1,100\n"


def write(tmp_path, text, name="sweep.toml"):
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    return str(path)


def bar_instrument(path, code="510210.SH"):
    return '\n[[instruments]]\ncode = "%s"\nbars = "%s"\nprice_scale = 0.001\nbasePrice = "first"\n' % (code, path)


@pytest.fixture
def bar_file(tmp_path):
    path = tmp_path / "bars.csv"
    path.write_text(BAR_CSV)
    return path


class TestRunSet:
    def test_cross_product_in_fixed_order(self, tmp_path):
        text = PLAN + GENERATED + """
[vary]
upGridRate = [0.008, 0.012]
oneGridAmount = [5000, 10000, 15000]
[[periods]]
start = "2024-01-02"
end = "2024-01-04"
[[periods]]
start = "2024-01-05"
"""
        runs = expand(load_sweep(write(tmp_path, text)))
        assert len(runs) == 2 * 2 * 2 * 3  # seeds x periods x rates x amounts
        assert [r["index"] for r in runs] == list(range(24))
        first = runs[:6]
        assert [(r["params"]["upGridRate"], r["params"]["oneGridAmount"]) for r in first] == [
            (0.008, 5000), (0.008, 10000), (0.008, 15000), (0.012, 5000), (0.012, 10000), (0.012, 15000)]
        assert len({r["key"] for r in runs}) == 24

    @pytest.mark.parametrize("given, values", [
        ("{ from = 0.006, to = 0.012, step = 0.002 }", [0.006, 0.008, 0.01, 0.012]),
        ("{ from = 1000, to = 3000, step = 1000 }", [1000, 2000, 3000]),
        ("{ from = 0.01, to = 0.015, step = 0.01 }", [0.01]),
        ("0.02", [0.02]),
    ])
    def test_values_and_ranges(self, tmp_path, given, values):
        sweep = load_sweep(write(tmp_path, PLAN + GENERATED + "[vary]\ndownGridRate = %s\n" % given))
        assert sweep.vary["downGridRate"] == values

    def test_run_record_takes_instrument_then_varied_fields(self, tmp_path):
        text = PLAN + GENERATED.replace('code = "512880.SH"', 'code = "512880.SH"\nname = "x"\nbasePrice = 1.5') \
            + "[vary]\nupGridRate = [0.02]\n"
        run = expand(load_sweep(write(tmp_path, text)))[0]
        assert run["record"]["name"] == "x"
        assert run["record"]["basePrice"] == 1.5
        assert run["record"]["upGridRate"] == 0.02
        assert run["record"]["downGridRate"] == 0.008


class TestPlanOfARun:
    def test_limits_as_fractions_of_base_price(self):
        record = finish_record({"basePrice": 0.892, "upPriceRatio": 1.2, "downPriceRatio": 0.9, "upPrice": 1})
        assert record["upPrice"] == 1.07 and record["downPrice"] == 0.803
        assert "upPriceRatio" not in record

    def test_first_close_base_price_then_ratios(self):
        record = finish_record({"basePrice": "first", "upPriceRatio": 1.1}, first_close=3.0254)
        assert record == {"basePrice": 3.025, "upPrice": 3.328}

    def test_first_close_without_bars_is_an_error(self):
        with pytest.raises(ValueError, match="first close"):
            finish_record({"basePrice": "first"}, first_close=None)

    def test_plan_line_reads_back_in_field_order(self, tmp_path):
        sweep = load_sweep(write(tmp_path, PLAN + GENERATED + "[vary]\nupGridRate = [0.012]\n"))
        line = plan_line("512880.SH", expand(sweep)[0]["record"])
        assert line.endswith("},\n")
        record = parse_plan(line)["512880.SH"]
        assert list(record) == ["name", "basePrice", "upPrice", "downPrice", "upGridRate", "downGridRate",
                                "oneGridAmount", "firstBuyFlag", "firstBuyGrids", "planPositionAmount"]
        assert record["upGridRate"] == 0.012 and record["name"] == "证券ETF"
        assert '"oneGridAmount":10000,' in line  # whole numbers stay whole


class TestRunKeys:
    VARY = "[vary]\nupGridRate = [0.01]\n"

    def keys(self, tmp_path, text, name="sweep.toml"):
        return [r["key"] for r in expand(load_sweep(write(tmp_path, text, name)))]

    def test_bar_file_counts_by_content_not_path(self, tmp_path, bar_file):
        other = tmp_path / "elsewhere.csv"
        shutil.copy(bar_file, other)
        same = self.keys(tmp_path, PLAN + self.VARY + bar_instrument(bar_file))
        moved = self.keys(tmp_path, PLAN + self.VARY + bar_instrument(other))
        other.write_text(BAR_CSV.replace("100\n", "200\n"))
        changed = self.keys(tmp_path, PLAN + self.VARY + bar_instrument(other))
        assert same == moved
        assert changed != same

    @pytest.mark.parametrize("old, new", [
        ("firstBuyGrids = 2", "firstBuyGrids = 3"),          # the base plan
        ("generated = { days = 5", "generated = { days = 6"),  # generated bars
        ("[vary]", "[account]\ncash = 50000\n[vary]"),       # the account
    ])
    def test_inputs_change_the_key(self, tmp_path, old, new):
        text = PLAN + GENERATED + self.VARY
        assert self.keys(tmp_path, text.replace(old, new)) != self.keys(tmp_path, text)

    def test_plan_from_file_same_key_as_inline(self, tmp_path):
        fields = dict(line.split(" = ") for line in PLAN.strip().splitlines()[1:])
        record = {k: json.loads(v) for k, v in fields.items()}
        (tmp_path / "plan.txt").write_text(plan_line("512880.SH", record), encoding="utf-8")
        from_file = '[plan]\nfile = "plan.txt"\ncode = "512880.SH"\n' + GENERATED + self.VARY
        assert self.keys(tmp_path, from_file) == self.keys(tmp_path, PLAN + GENERATED + self.VARY)


class TestBadSweepFiles:
    @pytest.mark.parametrize("text, key", [
        (PLAN + GENERATED, "vary"),
        (PLAN + GENERATED + "[vary]\ngridRate = [0.01]\n", "vary.gridRate"),
        (PLAN + GENERATED + "[vary]\nupGridRate = []\n", "vary.upGridRate"),
        (PLAN + GENERATED + "[vary]\nupGridRate = ['a']\n", "vary.upGridRate"),
        (PLAN + GENERATED + "[vary]\nupGridRate = [0.01, 0.01]\n", "vary.upGridRate"),
        (PLAN + GENERATED + "[vary]\nupGridRate = { from = 0.02, to = 0.01, step = 0.01 }\n", "vary.upGridRate.to"),
        (PLAN + GENERATED + "[vary]\nupGridRate = { from = 0.01, to = 0.02, step = 0 }\n", "vary.upGridRate.step"),
        (PLAN + GENERATED + "[vary]\nupGridRate = { from = 0.01, to = 0.02 }\n", "vary.upGridRate.step"),
        (PLAN + GENERATED + "[vary]\nupPrice = [1]\nupPriceRatio = [1.1]\n", "vary.upPriceRatio"),
        (PLAN.replace("upGridRate = 0.01\n", "") + GENERATED + "[vary]\noneGridAmount = [1]\n", "plan.upGridRate"),
        (PLAN.replace("oneGridAmount = 10000", "oneGridAmount = -5") + GENERATED + "[vary]\nupGridRate = [1]\n",
         "plan.oneGridAmount"),
        (PLAN + "[vary]\nupGridRate = [0.01]\n", "instruments"),
        (PLAN + GENERATED.replace("generated = { days = 5, seeds = [1, 2] }", "") + "[vary]\nupGridRate = [1]\n",
         "instruments[0]"),
        (PLAN + GENERATED.replace("days = 5", "days = 0") + "[vary]\nupGridRate = [1]\n",
         "instruments[0].generated.days"),
        (PLAN + GENERATED.replace("generated", "basePrice = \"first\"\ngenerated") + "[vary]\nupGridRate = [1]\n",
         "instruments[0].basePrice"),
        (PLAN + bar_instrument("missing.csv") + "[vary]\nupGridRate = [1]\n", "instruments[0].bars"),
        (PLAN + GENERATED + "[vary]\nupGridRate = [1]\n[[periods]]\nstart = \"2024-13-01\"\n", "periods[0].start"),
        (PLAN + GENERATED + "[vary]\nupGridRate = [1]\n[sweep]\nrank = \"profit\"\n", "sweep.rank"),
        (PLAN + GENERATED + "[vary]\nupGridRate = [1]\n[sweep]\nheatmaps = [[\"upGridRate\", \"x\"]]\n",
         "sweep.heatmaps"),
        (PLAN + GENERATED + "[vary]\nupGridRate = [1]\n[acount]\ncash = 1\n", "acount"),
    ])
    def test_error_names_the_key(self, tmp_path, text, key):
        with pytest.raises(SweepFileError) as caught:
            load_sweep(write(tmp_path, text))
        assert caught.value.key == key
        assert str(caught.value).startswith(key + ": ")

    def test_not_toml(self, tmp_path):
        with pytest.raises(SweepFileError, match="not valid TOML"):
            load_sweep(write(tmp_path, "[plan\n"))

    def test_yaml_reads_as_toml_does(self, tmp_path):
        yaml_text = """
plan: {name: 证券ETF, basePrice: 0.892, upPrice: 1, downPrice: 0.8, upGridRate: 0.01, downGridRate: 0.008,
       oneGridAmount: 10000, firstBuyFlag: 自动买入, firstBuyGrids: 2, planPositionAmount: 20000}
vary: {upGridRate: [0.008, 0.012]}
instruments: [{code: 512880.SH, generated: {days: 5, seeds: [1, 2]}}]
"""
        toml_keys = [r["key"] for r in expand(load_sweep(write(tmp_path, PLAN + GENERATED +
                                                                "[vary]\nupGridRate = [0.008, 0.012]\n")))]
        yaml_keys = [r["key"] for r in expand(load_sweep(write(tmp_path, yaml_text, "sweep.yaml")))]
        assert yaml_keys == toml_keys


@pytest.mark.parametrize("vary, message", [
    ("upGridRate = { from = 0.001, to = 0.9, step = 1e-12 }",
     "vary.upGridRate: the range makes 899,000,000,001 values, more than the limit of 10,000 runs"),
    ("upGridRate = { from = 0.001, to = 0.1, step = 0.001 }\ndownGridRate = { from = 0.001, to = 0.1, step = 0.001 }",
     "the sweep makes 20,000 runs, more than the limit of 10,000"),
])
def test_a_sweep_of_too_many_runs_is_refused_before_its_runs_are_listed(tmp_path, vary, message):
    path = write(tmp_path, PLAN + GENERATED + "[vary]\n" + vary + "\n")
    with pytest.raises(SweepFileError, match=re.escape(message)):
        load_sweep(path)


def test_the_run_limit_can_be_raised_and_the_count_is_known_before_listing(tmp_path):
    path = write(tmp_path, PLAN + GENERATED + "[vary]\nupGridRate = { from = 0.001, to = 0.1, step = 0.001 }\n"
                 "downGridRate = { from = 0.001, to = 0.1, step = 0.001 }\n")
    sweep = load_sweep(path, max_runs=20000)
    assert sweep.run_count == 100 * 100 * 2 == len(expand(sweep))  # two seeds
