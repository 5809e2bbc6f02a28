"""Outcomes of finished runs, kept by run key, and the sweep's table built from them.

Every outcome is appended to runs.jsonl as soon as it arrives, so an interrupted
sweep loses at most the runs still in flight; a line cut off by the interruption
is ignored on the next start.
"""

import json
import os

import pandas as pd

from ..cells import write_csv
from .runs import bars_label
from .sweepfile import METRICS

STORE_NAME = "runs.jsonl"
TABLE_CSV = "results.csv"
TABLE_PARQUET = "results.parquet"
OUTCOME_COLUMNS = METRICS + ("plan_state", "trading_days")


class Store:
    """Append-only record of finished runs; the last outcome of a key wins."""

    def __init__(self, folder):
        os.makedirs(folder, exist_ok=True)
        self.path = os.path.join(folder, STORE_NAME)
        self.outcomes = self._load()

    def _load(self):
        outcomes = {}
        if not os.path.exists(self.path):
            return outcomes
        with open(self.path, encoding="utf-8") as handle:
            for line in handle:
                try:
                    outcome = json.loads(line)
                    outcomes[outcome["key"]] = outcome
                except (ValueError, KeyError, TypeError):
                    continue  # the partial last line of an interrupted sweep
        return outcomes

    def add(self, outcome):
        self.outcomes[outcome["key"]] = outcome
        with open(self.path, "a", encoding="utf-8") as handle:
            handle.write(json.dumps(outcome, ensure_ascii=False) + "\n")
            handle.flush()
            os.fsync(handle.fileno())

    def pending(self, runs, retry_failed=False):
        """Runs without a kept outcome (failed ones too when retry_failed)."""
        def done(run):
            outcome = self.outcomes.get(run["key"])
            return outcome is not None and (outcome["status"] == "ok" or not retry_failed)
        return [run for run in runs if not done(run)]


def build_table(runs, store):
    """One row per run, in run order: what it varied, on what, and how it did."""
    names = list(runs[0]["params"]) if runs else []
    split = any("role" in run for run in runs)
    rows = []
    for run in runs:
        outcome = store.outcomes.get(run["key"], {"status": "pending", "error": "", "metrics": {}})
        row = {"run": run["index"], "key": run["key"], "code": run["code"], "bars": bars_label(run)}
        if split:
            row.update(window=run.get("window"), role=run.get("role"), start=run["start"], end=run["end"])
        row["period"] = run["period"]
        row.update(run["params"])
        row["status"] = outcome["status"]
        for column in OUTCOME_COLUMNS:
            row[column] = outcome["metrics"].get(column)
        row["error"] = outcome.get("error", "")
        rows.append(row)
    where = ["window", "role", "start", "end"] if split else []
    columns = ["run", "key", "code", "bars"] + where + ["period"] + names + ["status"] + list(OUTCOME_COLUMNS) + \
        ["error"]
    return pd.DataFrame(rows, columns=columns)


def write_table(table, folder):
    csv_path = os.path.join(folder, TABLE_CSV)
    parquet_path = os.path.join(folder, TABLE_PARQUET)
    write_csv(table, csv_path)
    table.to_parquet(parquet_path, index=False)
    return csv_path, parquet_path


def ranked(table, metric, ascending=False):
    """Finished runs, best first by metric (largest first unless ascending)."""
    ok = table[table["status"] == "ok"]
    return ok.sort_values([metric, "run"], ascending=[ascending, True], kind="mergesort")


def ranking_text(table, metric, top=10, ascending=False):
    best = ranked(table, metric, ascending).head(top)
    shown = ["run", "code", "bars", "period"] + param_columns(table)
    shown += [c for c in ("total_return", "annualised_return", "max_drawdown", "trades", "fees", "final_shares")
              if c not in shown]
    if metric not in shown:
        shown.append(metric)
    failed = int((table["status"] == "failed").sum())
    head = "top %d of %d runs by %s%s" % (len(best), len(table), metric,
                                        " (%d failed)" % failed if failed else "")
    if best.empty:
        return head + ": no run finished"
    return head + "\n" + best[shown].to_string(index=False)


def param_columns(table):
    """The varied parameters' columns: those between "period" and "status"."""
    columns = list(table.columns)
    return columns[columns.index("period") + 1:columns.index("status")]
