"""Text cells that a spreadsheet cannot take for formulas.

A cell that starts with "=", "+", "-" or "@" (or a tab or carriage return, which
some spreadsheets skip before looking) is run as a formula when a CSV file is
opened. Such text cells get a leading apostrophe, which spreadsheets show as
text; numeric cells are left alone, so a negative number stays a number.
"""

import csv
import io
import operator
import os
import re

import numpy as np
import pandas as pd

FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")
_starts_formula = operator.methodcaller("startswith", FORMULA_STARTS)


def neutralise(value):
    """The text with a leading apostrophe when it could start a formula; anything else unchanged."""
    if isinstance(value, str) and value.startswith(FORMULA_STARTS):
        return "'" + value
    return value


def neutralise_frame(frame):
    """A copy of the table whose text cells and column names cannot start a formula."""
    safe = frame.rename(columns=neutralise)
    for column in safe.columns:
        if not pd.api.types.is_numeric_dtype(safe[column]) and not pd.api.types.is_bool_dtype(safe[column]):
            safe[column] = safe[column].map(neutralise)
    return safe


def write_csv(frame, path, **options):
    """Write a table as CSV with its text cells neutralised (index off unless asked)."""
    options.setdefault("index", False)
    if set(options) <= {"index", "encoding"} and not options["index"] and _plain_table(frame):
        _write_plain_table(frame, path, options.get("encoding") or "utf-8")
    else:
        neutralise_frame(frame).to_csv(path, **options)


# ---------------------------------------------------------------- large plain tables

CELLS_PER_CHUNK = 100_000  # the rows made into text at a time, as pandas chunks them
_PLAIN_TEXT = re.compile(r"[\w .:+-]+")  # text the csv writer never quotes


def _plain_table(frame):
    """Whether the table has text names, two columns or more, and only float64, integer and
    complete text columns: the tables whose CSV bytes `_write_plain_table` makes itself."""
    if len(frame.columns) < 2 or not all(type(name) is str for name in frame.columns):
        return False
    for k in range(len(frame.columns)):
        column = frame.iloc[:, k]
        if isinstance(column.dtype, np.dtype) and (column.dtype.kind in "iu" or column.dtype == np.float64):
            continue
        if not isinstance(column.dtype, pd.StringDtype) or column.isna().any():
            return False
    return True


def _write_plain_table(frame, path, encoding):
    """The bytes pandas' to_csv writes for the neutralised table (same texts, writer and line ends),
    made a chunk of rows at a time with each distinct number turned into text once: a year of
    minute bars is a table of millions of cells with few distinct prices, shares or cash."""
    rows = max(1, CELLS_PER_CHUNK // len(frame.columns))
    with open(path, "w", encoding=encoding, newline="") as handle:
        csv.writer(handle, lineterminator=os.linesep).writerow([neutralise(name) for name in frame.columns])
        # Each column as one array, numbers as they are and text as runtime texts, sliced per chunk.
        columns = [_column_values(frame.iloc[:, k]) for k in range(len(frame.columns))]
        for start in range(0, len(frame), rows):
            texts = [_cell_texts(values[start:start + rows]) for values in columns]
            handle.write(os.linesep.join(map(",".join, zip(*texts))) + os.linesep)


def _column_values(column):
    return column.to_numpy() if isinstance(column.dtype, np.dtype) else column.to_numpy(dtype=object)


def _cell_texts(values):
    """A column's cells as they stand between the commas: numbers as pandas makes them text (which
    the csv writer never quotes), text neutralised and quoted as the csv writer would."""
    if values.dtype.kind in "iu":
        distinct, where = np.unique(values, return_inverse=True)
        return np.array([str(n) for n in distinct.tolist()], dtype=object)[where].tolist()
    if values.dtype.kind == "f":
        # Told apart by their bits: 0.0 and -0.0 are written differently.
        distinct, where = np.unique(values.view(np.int64), return_inverse=True)
        numbers = distinct.view(np.float64)
        # A float's repr is the shortest text that reads back as it: the text numpy's str
        # gives a float64 (and pandas writes), made without numpy's string array.
        texts = np.array(list(map(repr, numbers.tolist())), dtype=object)
        texts[np.isnan(numbers)] = ""
        return texts[where].tolist()
    cells = values.tolist()
    if _written_as_they_stand(cells):
        return cells  # a column of bar times, codes or labels: each cell is its own text
    return [cell if _PLAIN_TEXT.fullmatch(cell) else _as_written(cell) for cell in map(neutralise, cells)]


def _written_as_they_stand(cells):
    """Whether no cell is empty, none could start a formula and all of them hold only text the csv
    writer never quotes: then each cell is written as it is, the column checked in a few C calls."""
    return (all(cells) and not any(map(_starts_formula, cells))
            and _PLAIN_TEXT.fullmatch("".join(cells)) is not None)


def _as_written(text):
    """The text as the csv writer puts it into a row of several fields."""
    out = io.StringIO()
    csv.writer(out, lineterminator=os.linesep).writerow((text, ""))
    return out.getvalue()[:-len("," + os.linesep)]
