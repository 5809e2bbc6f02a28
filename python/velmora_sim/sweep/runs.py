"""The runs of a sweep: the cross product of instruments, periods and parameter values.

A run is a plain JSON-able dict, so it travels to a cluster worker and into a
subprocess unchanged. Its key is a hash of everything that decides its result:
the plan record, the bars (by content), the period, the account and the module.
"""

import itertools
import json

from ..settings import as_dict
from . import split as _split
from .sweepfile import FIRST_CLOSE, PLAN_FIELDS, RATIO_FIELDS, SweepFileError, content_hash

KEY_VERSION = 2  # 2: the account and the market rules as settings records


def expand(sweep):
    """Every run of the sweep, in a fixed order: instrument, seed, period (and its train and test
    windows when the sweep is split), then the parameters."""
    names = list(sweep.vary)
    runs = []
    for instrument in sweep.instruments:
        spans = _spans(sweep, instrument)
        for seed in (instrument.seeds if instrument.generated else [None]):
            for period, window in spans:
                for values in itertools.product(*(sweep.vary[n] for n in names)):
                    params = dict(zip(names, values))
                    runs.append(_make_run(sweep, instrument, seed, period, params, len(runs), window))
    return runs


def count_runs(sweep):
    """len(expand(sweep)), without building the runs: a mistyped range step must not fill the memory."""
    combinations = 1
    for values in sweep.vary.values():
        combinations *= len(values)
    return combinations * sum(len(instrument.seeds if instrument.generated else [None]) * len(_spans(sweep, instrument))
                              for instrument in sweep.instruments)


def _spans(sweep, instrument):
    """[(period, window)]: each period whole, or its train and test windows of a split sweep.

    window: None, or (number, "train"/"test", first day, last day).
    """
    if getattr(sweep, "split", None) is None:
        return [(period, None) for period in sweep.periods]
    days = instrument_days(instrument)
    spans = []
    for i, period in enumerate(sweep.periods):
        inside = _split.days_in_period(days, period["start"], period["end"])
        found = _split.windows(inside, sweep.split)
        if not found:
            raise SweepFileError("split", "%s has %d trading days in period %s; one window needs %d + %d"
                                 % (instrument.code, len(inside), period["name"] or i,
                                    sweep.split.train_days, sweep.split.test_days))
        for number, train, test in found:
            spans.append((period, (number, _split.TRAIN, train[0], train[-1])))
            spans.append((period, (number, _split.TEST, test[0], test[-1])))
    return spans


def instrument_days(instrument):
    """The trading days of an instrument's bars, as texts YYYY-MM-DD."""
    from ..data import load_bars, trading_days
    if instrument.generated:
        return [day.isoformat() for day in trading_days(instrument.gen_start, instrument.days)]
    data = load_bars(["%s=%s" % (instrument.code, instrument.bar_file)], price_scale=instrument.price_scale)
    return sorted(set(data.timeline.astype("datetime64[D]").astype(str).tolist()))


def _make_run(sweep, instrument, seed, period, params, index, window=None):
    record = dict(sweep.base_record)
    record.update(instrument.overrides)
    record.update(params)
    run = {
        "index": index,
        "code": instrument.code,
        "bars": _bar_source(instrument, seed),
        "period": period["name"],
        "start": period["start"] if window is None else window[2],
        "end": period["end"] if window is None else window[3],
        "params": params,
        "record": record,
        "account": as_dict(sweep.account),
        "rules": as_dict(sweep.rules),
        "module": sweep.module,
    }
    if window is not None:
        run["window"], run["role"] = window[0], window[1]
    run["key"] = run_key(run, sweep.base_plan_hash)
    return run


def _bar_source(instrument, seed):
    if instrument.generated:
        return {"kind": "generated", "seed": seed, "days": instrument.days, "gen_start": instrument.gen_start}
    return {"kind": "file", "path": instrument.bar_file, "sha256": instrument.bar_hash,
            "price_scale": instrument.price_scale}


def run_key(run, base_plan_hash):
    """What decides a run's result; bar files count by content, not by path."""
    bars = dict(run["bars"])
    bars.pop("path", None)
    decisive = {"version": KEY_VERSION, "base_plan": base_plan_hash, "code": run["code"], "bars": bars,
                "start": run["start"], "end": run["end"], "record": run["record"], "account": run["account"],
                "rules": run["rules"], "module": run["module"]}
    return content_hash(decisive)[:32]


def bars_label(run):
    bars = run["bars"]
    if bars["kind"] == "generated":
        return "generated seed %d" % bars["seed"]
    return bars["path"].replace("\\", "/").rsplit("/", 1)[-1]


# ---------------------------------------------------------------- the plan a run trades

def finish_record(record, first_close=None):
    """Resolve a base price of "first" and limits given as fractions of the base price."""
    record = dict(record)
    if record.get("basePrice") == FIRST_CLOSE:
        if first_close is None:
            raise ValueError("the base price is the period's first close, but there is no bar in the period")
        record["basePrice"] = round(first_close, 3)
    for ratio, limit in RATIO_FIELDS.items():
        if ratio in record:
            record[limit] = round(record.pop(ratio) * record["basePrice"], 3)
    return record


def plan_line(code, record):
    """One line of the module's configuration file, fields in the file's order."""
    ordered = {f: record[f] for f in PLAN_FIELDS if f in record}
    body = json.dumps(ordered, ensure_ascii=False, separators=(",", ":"))
    return '"%s":%s,\n' % (code, body)
