"""Out-of-sample sweeps: rolling train/test windows, ranking on the test windows only.

A sweep file's `[split]` cuts every period into windows of trading days: each
window has `train_days` followed by `test_days`, and the next window starts
`step_days` later (default: `test_days`, so the test windows follow each other).
Every parameter set is back-tested on every train and every test window, each
run starting afresh from the plan. Parameters are ranked by the mean of the
rank figure over their test windows; the train mean stands beside it, so a set
that only shines on the days it was chosen on shows as a wide gap.

The walk-forward view asks the trader's question directly: had I picked, in
each window, the set that did best on its train days, how would it have done on
the test days that followed?
"""

import datetime as _dt

import pandas as pd

TRAIN, TEST = "train", "test"
_SPLIT_KEYS = {"train_days", "test_days", "step_days"}


class Split:
    def __init__(self, train_days, test_days, step_days=None):
        self.train_days = train_days
        self.test_days = test_days
        self.step_days = step_days or test_days

    def __repr__(self):
        return "Split(train %d, test %d, step %d trading days)" % (self.train_days, self.test_days, self.step_days)


def read_split(table, error):
    """The `[split]` table as a Split; `error(key, problem)` raises the sweep file's error."""
    if table is None:
        return None
    if not isinstance(table, dict):
        raise error("split", "expected a table {train_days, test_days, step_days}")
    for key in table:
        if key not in _SPLIT_KEYS:
            raise error("split." + key, "unknown key (expected one of %s)" % ", ".join(sorted(_SPLIT_KEYS)))
    values = {}
    for key in ("train_days", "test_days", "step_days"):
        if key not in table:
            if key != "step_days":
                raise error("split." + key, "missing")
            continue
        value = table[key]
        if not isinstance(value, int) or isinstance(value, bool) or value < 1:
            raise error("split." + key, "expected a whole number of trading days, at least 1, got %r" % (value,))
        values[key] = value
    return Split(**values)


def windows(days, split):
    """[(window number, train days, test days)] over a sorted list of trading days."""
    span = split.train_days + split.test_days
    found = []
    first = 0
    while first + span <= len(days):
        train = days[first:first + split.train_days]
        test = days[first + split.train_days:first + span]
        found.append((len(found) + 1, train, test))
        first += split.step_days
    return found


def days_in_period(days, start, end):
    """The trading days (texts YYYY-MM-DD) between two dates (None: open), both ends included."""
    start, end = (None if d is None else _dt.date.fromisoformat(str(d)).isoformat() for d in (start, end))
    return [d for d in days if (start is None or d >= start) and (end is None or d <= end)]


# ---------------------------------------------------------------- ranking on the test windows

def train_test(table, metric, ascending=False):
    """Per parameter set: the mean of `metric` over its train and its test runs, best test mean first.

    Columns: the parameters, "test", "train", "gap" (train - test), "windows"
    (test runs that finished) and "first run" (the set's first run, for ties).
    """
    params = _param_columns(table)
    ok = table[(table["status"] == "ok") & table["role"].isin((TRAIN, TEST))]
    if ok.empty:
        return pd.DataFrame(columns=params + ["test", "train", "gap", "windows", "first run"])
    keyed = ok.assign(_set=ok[params].astype(str).agg("|".join, axis=1))
    by_role = keyed.pivot_table(index="_set", columns="role", values=metric, aggfunc="mean")
    counts = keyed[keyed["role"] == TEST].groupby("_set")[metric].count()
    first = keyed.groupby("_set")["run"].min()
    sets = keyed.drop_duplicates("_set").set_index("_set")[params]
    out = sets.assign(test=by_role.get(TEST), train=by_role.get(TRAIN))
    out["gap"] = out["train"] - out["test"]
    out["windows"] = counts.reindex(out.index).fillna(0).astype(int)
    out["first run"] = first.reindex(out.index)
    out = out.sort_values(["test", "first run"], ascending=[ascending, True], na_position="last", kind="mergesort")
    return out.reset_index(drop=True)


def walk_forward(table, metric, ascending=False):
    """Per window (of each code and bars): the set best on the train days, and how it did on the test days.

    Columns: code, bars, period, window, the chosen parameters, "train", "test",
    "test rank" (1 = the best set on those test days) and "sets".
    """
    params = _param_columns(table)
    ok = table[table["status"] == "ok"]
    rows = []
    for (code, bars, period, window), group in ok.groupby(["code", "bars", "period", "window"], sort=False):
        train = group[group["role"] == TRAIN].dropna(subset=[metric])
        test = group[group["role"] == TEST].dropna(subset=[metric])
        if train.empty or test.empty:
            continue
        chosen = train.sort_values([metric, "run"], ascending=[ascending, True], kind="mergesort").iloc[0]
        same = (test[params] == chosen[params]).all(axis=1)
        if not same.any():
            continue
        outcome = test[same].iloc[0][metric]
        better = (test[metric] < outcome) if ascending else (test[metric] > outcome)
        row = {"code": code, "bars": bars, "period": period, "window": int(window)}
        row.update({p: chosen[p] for p in params})
        row.update({"train": chosen[metric], "test": outcome, "test rank": int(better.sum()) + 1,
                    "sets": len(test)})
        rows.append(row)
    return pd.DataFrame(rows, columns=["code", "bars", "period", "window"] + params +
                        ["train", "test", "test rank", "sets"])


def _param_columns(table):
    from .results import param_columns  # results reads the sweep file's names, which read this module
    return param_columns(table)


def ranking_text(table, metric, top=10, ascending=False):
    """The terminal's view of a split sweep: sets ranked on the test windows, the walk-forward picks."""
    ranked = train_test(table, metric, ascending)
    failed = int((table["status"] == "failed").sum())
    head = ("top %d of %d parameter sets by %s on the test windows (mean; train beside it)%s"
            % (min(top, len(ranked)), len(ranked), metric, " (%d runs failed)" % failed if failed else ""))
    if ranked.empty:
        return head + ": no run finished"
    lines = [head, ranked.head(top).drop(columns=["first run"]).to_string(index=False)]
    picks = walk_forward(table, metric, ascending)
    if not picks.empty:
        lines.append("")
        lines.append("walk-forward: the set best on each window's train days, on the test days after them "
                     "(mean %s on test %.6g)" % (metric, picks["test"].mean()))
        lines.append(picks.to_string(index=False))
    return "\n".join(lines)
