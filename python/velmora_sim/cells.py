"""Text cells that a spreadsheet cannot take for formulas.

A cell that starts with "=", "+", "-" or "@" (or a tab or carriage return, which
some spreadsheets skip before looking) is run as a formula when a CSV file is
opened. Such text cells get a leading apostrophe, which spreadsheets show as
text; numeric cells are left alone, so a negative number stays a number.
"""

import pandas as pd

FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")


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
    neutralise_frame(frame).to_csv(path, **options)
