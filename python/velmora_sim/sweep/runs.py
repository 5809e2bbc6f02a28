"""The runs of a sweep: the cross product of instruments, periods and parameter values.

A run is a plain JSON-able dict, so it travels to a cluster worker and into a
subprocess unchanged. Its key is a hash of everything that decides its result:
the plan record, the bars (by content), the period, the account and the module.
"""

import itertools
import json

from ..settings import as_dict
from .sweepfile import FIRST_CLOSE, PLAN_FIELDS, RATIO_FIELDS, content_hash

KEY_VERSION = 2  # 2: the account and the market rules as settings records


def expand(sweep):
    """Every run of the sweep, in a fixed order: instrument, seed, period, then the parameters."""
    names = list(sweep.vary)
    runs = []
    for instrument in sweep.instruments:
        for seed in (instrument.seeds if instrument.generated else [None]):
            for period in sweep.periods:
                for values in itertools.product(*(sweep.vary[n] for n in names)):
                    params = dict(zip(names, values))
                    runs.append(_make_run(sweep, instrument, seed, period, params, len(runs)))
    return runs


def _make_run(sweep, instrument, seed, period, params, index):
    record = dict(sweep.base_record)
    record.update(instrument.overrides)
    record.update(params)
    run = {
        "index": index,
        "code": instrument.code,
        "bars": _bar_source(instrument, seed),
        "period": period["name"],
        "start": period["start"],
        "end": period["end"],
        "params": params,
        "record": record,
        "account": as_dict(sweep.account),
        "rules": as_dict(sweep.rules),
        "module": sweep.module,
    }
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
