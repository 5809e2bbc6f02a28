"""The built-in sample plan and the plan-file reading the host needs for itself.

The plan text is the module's own configuration format: entries of a quoted
code, ":" and a JSON object, one per line, each ending with "},".
"""

import codecs
import json

# Two equity ETFs. The first purchase is automatic so the plan opens by itself
# in paper trading too; limits and block sizes fit a 100,000 yuan account.
SAMPLE_PLAN = (
    '"512880.SH":{"name":"证券ETF","basePrice":0.892,"upPrice":1,"downPrice":0.8,'
    '"upGridRate":0.01,"downGridRate":0.008,"oneGridAmount":10000,'
    '"firstBuyFlag":"自动买入","firstBuyGrids":2,"planPositionAmount":20000},\n'
    '"512660.SH":{"name":"军工ETF","basePrice":1.067,"upPrice":1.3,"downPrice":0.96,'
    '"upGridRate":0.01,"downGridRate":0.008,"oneGridAmount":10000,'
    '"firstBuyFlag":"自动买入","firstBuyGrids":3,"planPositionAmount":30000},\n'
)

_FULL_WIDTH = (("\u201c", '"'), ("\u201d", '"'), ("\uff0c", ","), ("\uff1a", ":"))


def decode_plan(raw, name="the plan"):
    """Plan file bytes as text: UTF-8 (with or without a byte-order mark), else GB18030 (which covers GBK)."""
    if raw.startswith(codecs.BOM_UTF8):
        raw = raw[len(codecs.BOM_UTF8):]
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError as exc:
        utf8_error = exc
    try:
        return raw.decode("gb18030")
    except UnicodeDecodeError:
        raise ValueError("%s is neither UTF-8 nor GB18030 (GBK) text: byte %d (0x%02x) does not decode; "
                         "save the plan in one of these encodings"
                         % (name, utf8_error.start, raw[utf8_error.start])) from None


def parse_plan(text):
    """Read a plan text the way the module does; return {code: record} or raise ValueError.

    The host only needs the codes, names and base prices (to name charts and to
    start generated prices at the plan's base), so a plan the module would reject
    for a missing field still parses here.
    """
    for wide, ascii_char in _FULL_WIDTH:
        text = text.replace(wide, ascii_char)
    cut = text.rfind("}")
    body = text[: cut + 1] if cut >= 0 else ""
    try:
        records = json.loads("{" + body + "}")
    except json.JSONDecodeError as exc:
        raise ValueError("the plan is not in the configuration format: %s" % exc) from None
    return {code: rec for code, rec in records.items() if isinstance(rec, dict)}


_NUMBER_FIELDS = ("basePrice", "upPrice", "downPrice", "upGridRate", "downGridRate", "oneGridAmount",
                  "planPositionAmount")
_TEXT_FIELDS = ("name", "firstBuyFlag")


def plan_value_problems(records):
    """Values of the wrong kind ("basePrice":"abc"), which the module takes as they stand.

    Missing fields are left to the module, which names them itself.
    """
    problems = []
    for code, rec in records.items():
        for field, value in rec.items():
            if value is None:
                continue
            if field in _NUMBER_FIELDS and not _is_number(value):
                problems.append("%s: %s is %s, not a number" % (code, field, json.dumps(value, ensure_ascii=False)))
            elif field == "firstBuyGrids" and (not _is_number(value) or value != int(value)):
                problems.append("%s: firstBuyGrids is %s, not a whole number"
                                % (code, json.dumps(value, ensure_ascii=False)))
            elif field in _TEXT_FIELDS and not isinstance(value, str):
                problems.append("%s: %s is %s, not a text" % (code, field, json.dumps(value, ensure_ascii=False)))
    return problems


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and value == value


def plan_names(records):
    return {code: str(rec.get("name", code)) for code, rec in records.items()}


def plan_start_prices(records, default=1.0):
    prices = {}
    for code, rec in records.items():
        try:
            price = float(rec.get("basePrice"))
        except (TypeError, ValueError):
            price = default
        prices[code] = price if price > 0 else default
    return prices
