"""Reading a sweep file: the base plan, what to vary, the instruments, the periods, the account.

A sweep file is TOML (or YAML when it ends in .yaml/.yml). Every mistake is
reported as a SweepFileError that names the key, e.g. `vary.upGridRate`.
"""

import hashlib
import json
import math
import os

from ..figures import FIGURE_NAMES
from ..sample import decode_plan, parse_plan
from ..settings import Account, MarketRules, SettingsError, account_fields, from_dict, rule_fields
from .split import read_split

# The plan record's fields in the order the configuration file lists them.
PLAN_FIELDS = ("name", "basePrice", "upPrice", "downPrice", "upGridRate", "downGridRate",
               "oneGridAmount", "firstBuyFlag", "firstBuyGrids", "planPositionAmount")
TEXT_FIELDS = ("name", "firstBuyFlag")
# Limits given as fractions of the base price; they become upPrice/downPrice per run.
RATIO_FIELDS = {"upPriceRatio": "upPrice", "downPriceRatio": "downPrice"}
VARIABLE = tuple(f for f in PLAN_FIELDS if f != "name") + tuple(RATIO_FIELDS)
FIRST_CLOSE = "first"

# Runs a sweep may make unless --max-runs allows more: a mistyped step stops here.
DEFAULT_MAX_RUNS = 10_000

# What a run's outcome holds and a sweep can rank by: the summary's figures, then every other figure of a run.
_SUMMARY_METRICS = ("total_return", "annualised_return", "max_drawdown", "max_drawdown_amount", "trades",
                    "fees", "end_equity", "final_cash", "final_shares", "final_value")
METRICS = _SUMMARY_METRICS + tuple(n for n in FIGURE_NAMES if n not in _SUMMARY_METRICS)

_TOP_KEYS = {"sweep", "account", "market", "plan", "vary", "instruments", "periods", "split"}
_SWEEP_KEYS = {"name", "rank", "module", "out", "heatmaps"}
_INSTRUMENT_KEYS = {"code", "name", "basePrice", "bars", "price_scale", "generated"}
_GENERATED_KEYS = {"days", "seeds", "start"}
_PERIOD_KEYS = {"name", "start", "end"}


class SweepFileError(ValueError):
    """A sweep file that cannot be run; the message names the key at fault."""

    def __init__(self, key, problem):
        super().__init__("%s: %s" % (key, problem) if key else problem)
        self.key = key


class Instrument:
    """One code and where its bars come from: a bar file, or generated paths (one per seed)."""

    def __init__(self, code, overrides, bar_file=None, price_scale=1.0, bar_hash=None,
                 days=None, seeds=(), gen_start=None):
        self.code = code
        self.overrides = overrides          # plan fields this instrument sets (name, basePrice)
        self.bar_file = bar_file            # absolute path, or None for generated bars
        self.price_scale = price_scale
        self.bar_hash = bar_hash            # content hash of the bar file
        self.days, self.seeds, self.gen_start = days, list(seeds), gen_start

    @property
    def generated(self):
        return self.bar_file is None


class Sweep:
    """A whole sweep file, read and checked."""

    def __init__(self, **fields):
        self.__dict__.update(fields)

    @property
    def run_count(self):
        """How many runs the sweep makes, counted without listing them."""
        from .runs import count_runs
        return count_runs(self)

    @property
    def base_plan_hash(self):
        return content_hash(self.base_record)


def content_hash(value):
    """A hash of JSON-able content that does not depend on key order."""
    text = json.dumps(value, sort_keys=True, ensure_ascii=False, separators=(",", ":"))
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def file_hash(path):
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


# ---------------------------------------------------------------- loading

def load_sweep(path, max_runs=DEFAULT_MAX_RUNS):
    """Read and check a sweep file; raise SweepFileError naming the key at fault.

    A sweep of more than max_runs runs is refused before any run list is built
    (a range with a tiny step would otherwise fill the memory).
    """
    raw = _read_document(path)
    folder = os.path.dirname(os.path.abspath(path))
    _check_keys("", raw, _TOP_KEYS, required=("plan", "vary", "instruments"))
    settings = _table(raw, "sweep", optional=True)
    _check_keys("sweep", settings, _SWEEP_KEYS)
    account = _read_settings("account", Account, _table(raw, "account", optional=True), account_fields())
    rules = _read_settings("market", MarketRules, _market_table(_table(raw, "market", optional=True)), rule_fields())
    vary = _read_vary(_table(raw, "vary"), max_runs)
    base = _read_plan(_table(raw, "plan"), folder)
    instruments = _read_instruments(raw["instruments"], folder)
    _check_first_close(base, vary, instruments)
    name = _text("sweep.name", settings.get("name", os.path.splitext(os.path.basename(path))[0]))
    sweep = Sweep(
        path=os.path.abspath(path), folder=folder, name=name,
        rank=_metric(settings.get("rank", "total_return")),
        module=_text("sweep.module", settings.get("module", "velmora")),
        out=_text("sweep.out", settings["out"]) if "out" in settings else None,
        heatmaps=_read_heatmaps(settings.get("heatmaps"), vary),
        account=account, rules=rules,
        base_record=base, vary=vary, instruments=instruments,
        periods=_read_periods(raw.get("periods", [{}])),
        split=read_split(raw.get("split"), SweepFileError))
    if sweep.run_count > max_runs:
        raise SweepFileError("", "the sweep makes %s runs, more than the limit of %s; check the steps of its "
                             "ranges, or raise the limit with --max-runs" % (f"{sweep.run_count:,}", f"{max_runs:,}"))
    return sweep


def _read_document(path):
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except OSError as exc:
        raise SweepFileError("", "cannot read the sweep file %s: %s" % (path, exc.strerror)) from None
    if path.lower().endswith((".yaml", ".yml")):
        return _parse_yaml(path, data)
    return _parse_toml(path, data)


def _parse_toml(path, data):
    try:
        import tomllib
    except ImportError:  # Python before 3.11
        import tomli as tomllib
    try:
        return tomllib.loads(data.decode("utf-8"))
    except (tomllib.TOMLDecodeError, UnicodeDecodeError) as exc:
        raise SweepFileError("", "%s is not valid TOML: %s" % (path, exc)) from None


def _parse_yaml(path, data):
    import yaml
    try:
        document = yaml.safe_load(data.decode("utf-8"))
    except (yaml.YAMLError, UnicodeDecodeError) as exc:
        raise SweepFileError("", "%s is not valid YAML: %s" % (path, exc)) from None
    if not isinstance(document, dict):
        raise SweepFileError("", "%s: expected a mapping at the top" % path)
    return document


def _check_keys(where, table, known, required=()):
    for key in table:
        if key not in known:
            raise SweepFileError(_join(where, key), "unknown key (expected one of %s)" % ", ".join(sorted(known)))
    for key in required:
        if key not in table:
            raise SweepFileError(_join(where, key), "missing")


def _join(where, key):
    return "%s.%s" % (where, key) if where else str(key)


def _table(raw, key, optional=False):
    value = raw.get(key, {} if optional else None)
    if not isinstance(value, dict):
        raise SweepFileError(key, "expected a table")
    return value


def _text(key, value):
    if not isinstance(value, str) or not value:
        raise SweepFileError(key, "expected a non-empty text")
    return value


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def _number(key, value, positive=False, minimum=None):
    if not _is_number(value):
        raise SweepFileError(key, "expected a number, got %r" % (value,))
    if positive and value <= 0:
        raise SweepFileError(key, "must be greater than 0")
    if minimum is not None and value < minimum:
        raise SweepFileError(key, "must be at least %s" % minimum)
    return value


def _read_settings(where, kind, table, known):
    """A settings record from a table of its fields; a bad value is reported under its key."""
    _check_keys(where, table, set(known))
    try:
        return from_dict(kind, table)
    except SettingsError as exc:
        raise SweepFileError(_join(where, exc.name), exc.problem) from None


def _market_table(table):
    """The [market] table; lists become tuples, as the rules keep them."""
    return {key: tuple(value) if isinstance(value, list) else value for key, value in table.items()}


def _metric(value):
    if value not in METRICS:
        raise SweepFileError("sweep.rank", "unknown metric %r (expected one of %s)" % (value, ", ".join(METRICS)))
    return value


# ---------------------------------------------------------------- plan and parameters

def _read_plan(table, folder):
    """The base plan record: inline fields, or a record of a plan file with inline fields on top."""
    record = {}
    inline = dict(table)
    if "file" in inline:
        record = _plan_file_record(inline.pop("file"), inline.pop("code", None), folder)
    elif "code" in inline:
        raise SweepFileError("plan.code", "only with plan.file (it picks the file's record)")
    for key, value in inline.items():
        if key not in PLAN_FIELDS:
            raise SweepFileError("plan." + key, "unknown plan field (expected one of file, code, %s)"
                                 % ", ".join(PLAN_FIELDS))
        record[key] = _field_value("plan." + key, key, value)
    for key in PLAN_FIELDS:
        if key not in record and key not in ("name", "basePrice"):
            raise SweepFileError("plan." + key, "missing (a plan record needs every field)")
    return {key: record[key] for key in PLAN_FIELDS if key in record}


def _plan_file_record(name, code, folder):
    path = os.path.join(folder, _text("plan.file", name))
    try:
        with open(path, "rb") as handle:
            records = parse_plan(decode_plan(handle.read(), path))
    except OSError as exc:
        raise SweepFileError("plan.file", "cannot read %s: %s" % (path, exc.strerror)) from None
    except (ValueError, UnicodeDecodeError) as exc:
        raise SweepFileError("plan.file", "%s: %s" % (path, exc)) from None
    if not records:
        raise SweepFileError("plan.file", "%s holds no plan record" % path)
    if code is None:
        return dict(next(iter(records.values())))
    if code not in records:
        raise SweepFileError("plan.code", "%s has no record for %s" % (path, code))
    return dict(records[code])


def _field_value(key, field, value):
    if field in TEXT_FIELDS:
        return _text(key, value)
    if field == "basePrice" and value == FIRST_CLOSE:
        return value
    return _number(key, value, positive=field not in ("firstBuyGrids",), minimum=0)


def _read_vary(table, max_runs=None):
    if not table:
        raise SweepFileError("vary", "name at least one parameter to vary")
    vary = {}
    for field, given in table.items():
        key = "vary." + field
        if field not in VARIABLE:
            raise SweepFileError(key, "cannot be varied (expected one of %s)" % ", ".join(VARIABLE))
        values = _values(key, given, max_runs)
        vary[field] = [_field_value(key, field, v) for v in values]
    for ratio, limit in RATIO_FIELDS.items():
        if ratio in vary and limit in vary:
            raise SweepFileError("vary." + ratio, "vary either %s or %s, not both" % (ratio, limit))
    return vary


def _values(key, given, limit=None):
    """A list of values, or a range {from, to, step} with both ends included."""
    if isinstance(given, list):
        if not given:
            raise SweepFileError(key, "the list of values is empty")
        if len(set(map(repr, given))) != len(given):
            raise SweepFileError(key, "a value is listed twice")
        return given
    if isinstance(given, dict):
        _check_keys(key, given, {"from", "to", "step"}, required=("from", "to", "step"))
        return _range_values(key, given["from"], given["to"], given["step"], limit or DEFAULT_MAX_RUNS)
    if isinstance(given, (int, float, str)) and not isinstance(given, bool):
        return [given]
    raise SweepFileError(key, "expected a list of values or a table {from, to, step}")


def _range_values(key, start, stop, step, limit=None):
    for part, value in (("from", start), ("to", stop), ("step", step)):
        _number("%s.%s" % (key, part), value)
    if step <= 0:
        raise SweepFileError(key + ".step", "must be greater than 0")
    if stop < start:
        raise SweepFileError(key + ".to", "must not be below %s.from" % key)
    count = int(math.floor((stop - start) / step + 1e-9)) + 1
    if limit is not None and count > limit:
        raise SweepFileError(key, "the range makes %s values, more than the limit of %s runs; check its step, "
                             "or raise the limit with --max-runs" % (f"{count:,}", f"{limit:,}"))
    whole = all(isinstance(v, int) for v in (start, stop, step))
    # Rounding keeps 0.006 + 2 * 0.002 from becoming 0.010000000000000002.
    return [start + i * step if whole else round(start + i * step, 10) for i in range(count)]


def _read_heatmaps(value, vary):
    if value is None:
        return None
    if not isinstance(value, list) or not all(isinstance(p, list) and len(p) == 2 for p in value):
        raise SweepFileError("sweep.heatmaps",
                             "expected a list of parameter pairs, e.g. [[\"upGridRate\", \"downGridRate\"]]")
    for pair in value:
        for name in pair:
            if name not in vary:
                raise SweepFileError("sweep.heatmaps", "%r is not a varied parameter" % (name,))
    return [tuple(p) for p in value]


# ---------------------------------------------------------------- instruments and periods

def _read_instruments(value, folder):
    if isinstance(value, dict):
        value = [value]
    if not isinstance(value, list) or not value:
        raise SweepFileError("instruments", "expected a list of tables, one per instrument")
    seen = set()
    instruments = []
    for i, table in enumerate(value):
        where = "instruments[%d]" % i
        if not isinstance(table, dict):
            raise SweepFileError(where, "expected a table")
        instrument = _read_instrument(where, table, folder)
        marker = (instrument.code, instrument.bar_hash)
        if marker in seen:
            raise SweepFileError(where, "%s with these bars is listed twice" % instrument.code)
        seen.add(marker)
        instruments.append(instrument)
    return instruments


def _read_instrument(where, table, folder):
    _check_keys(where, table, _INSTRUMENT_KEYS, required=("code",))
    code = _text(where + ".code", table["code"])
    overrides = {f: _field_value("%s.%s" % (where, f), f, table[f]) for f in ("name", "basePrice") if f in table}
    has_file, has_generated = "bars" in table, "generated" in table
    if has_file == has_generated:
        raise SweepFileError(where, "give either bars (a bar file) or generated (seeds), not %s"
                             % ("both" if has_file else "neither"))
    if has_generated:
        if "price_scale" in table:
            raise SweepFileError(where + ".price_scale", "only with a bar file")
        return _generated_instrument(where, code, overrides, table["generated"])
    path = os.path.join(folder, _text(where + ".bars", table["bars"]))
    if not os.path.isfile(path):
        raise SweepFileError(where + ".bars", "no such file: %s" % path)
    scale = _number(where + ".price_scale", table.get("price_scale", 1.0), positive=True)
    return Instrument(code, overrides, bar_file=os.path.abspath(path), price_scale=scale, bar_hash=file_hash(path))


def _generated_instrument(where, code, overrides, table):
    key = where + ".generated"
    if not isinstance(table, dict):
        raise SweepFileError(key, "expected a table {days, seeds, start}")
    _check_keys(key, table, _GENERATED_KEYS)
    days = table.get("days", 60)
    if not isinstance(days, int) or isinstance(days, bool) or days < 1:
        raise SweepFileError(key + ".days", "expected a whole number of trading days, at least 1")
    seeds = _values(key + ".seeds", table.get("seeds", [1]))
    if not all(isinstance(s, int) and not isinstance(s, bool) for s in seeds):
        raise SweepFileError(key + ".seeds", "expected whole numbers")
    start = _text(key + ".start", table.get("start", "2024-01-02"))
    return Instrument(code, overrides, days=days, seeds=seeds, gen_start=start)


def _check_first_close(base, vary, instruments):
    """A base price of "first" is read from a bar file; generated bars start from the base price."""
    for i, instrument in enumerate(instruments):
        price = instrument.overrides.get("basePrice", base.get("basePrice"))
        if price is None and "basePrice" not in vary:
            raise SweepFileError("instruments[%d].basePrice" % i, "missing (a number, or \"first\" for the "
                                 "first close of the period)")
        if price == FIRST_CLOSE and instrument.generated:
            raise SweepFileError("instruments[%d].basePrice" % i, "\"first\" needs a bar file; generated bars "
                                 "start from a numeric base price")


def _read_periods(value):
    if isinstance(value, dict):
        value = [value]
    if not isinstance(value, list) or not value:
        raise SweepFileError("periods", "expected a list of tables {start, end}")
    periods = []
    for i, table in enumerate(value):
        where = "periods[%d]" % i
        if not isinstance(table, dict):
            raise SweepFileError(where, "expected a table {start, end}")
        _check_keys(where, table, _PERIOD_KEYS)
        start, end = table.get("start"), table.get("end")
        for part, day in (("start", start), ("end", end)):
            if day is not None:
                _check_day("%s.%s" % (where, part), day)
        if start is not None and end is not None and str(end) < str(start):
            raise SweepFileError(where + ".end", "is before the start")
        name = table.get("name") or "%s..%s" % (start or "", end or "")
        periods.append({"name": str(name), "start": _day_text(start), "end": _day_text(end)})
    return periods


def _day_text(day):
    return None if day is None else str(day)


def _check_day(key, day):
    import datetime as dt
    if isinstance(day, dt.date) and not isinstance(day, dt.datetime):
        return  # TOML's bare dates arrive as dates
    try:
        dt.date.fromisoformat(str(day))
    except ValueError:
        raise SweepFileError(key, "expected a date YYYY-MM-DD, got %r" % (day,)) from None
