"""The console forms and number rules agree with the runtime's own print and repr."""
import math
import random
import struct
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from velmora import _forms


def random_doubles(count, seed):
    rng = random.Random(seed)
    for _ in range(count):
        value = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
        if not math.isnan(value):
            yield value


BOUNDARY_FLOATS = [
    0.0, -0.0, 1.0, -1.0, 0.1 + 0.2, 0.892, 2000.0, 1e-4, 9.999999999999999e-05, 1e-5,
    1e16, 9999999999999998.0, 1e15, 1.5e16, 5e-324, 2.2250738585072014e-308,
    2.225073858507201e-308, sys.float_info.max, -sys.float_info.max, sys.float_info.min,
    float(2**53), float(2**53 - 1), float(2**53 + 2), float(-(2**53)), 123456789012345.6,
    math.inf, -math.inf, math.nan, 1e22, 1e-7, 0.3, 100.0, 1e100,
]


@pytest.mark.parametrize("value", BOUNDARY_FLOATS)
def test_float_text_matches_repr_at_boundaries(value):
    assert _forms.float_text(value) == repr(value)


def test_float_text_matches_repr_on_a_million_bit_patterns():
    mismatches = [v for v in random_doubles(1_000_000, seed=20261230)
                  if _forms.float_text(v) != repr(v)]
    assert mismatches == []


def test_float_text_matches_repr_on_ordinary_prices():
    rng = random.Random(7)
    values = [round(rng.uniform(0, 10), rng.randint(0, 6)) for _ in range(100_000)]
    values += [rng.uniform(-1e6, 1e6) for _ in range(100_000)]
    assert [v for v in values if _forms.float_text(v) != repr(v)] == []


def neighbours_and_repeats(seed):
    """Values the module meets again and again, beside their nearest neighbours
    (one bit apart, or differing only in sign), shuffled and repeated, with more
    distinct values than any small cache keeps, so kept results are reused,
    replaced and asked for again."""
    rng = random.Random(seed)
    prices = [round(rng.uniform(0.5, 5), 3) for _ in range(3000)]
    values = [0.0, -0.0, 0.1 + 0.2, 0.3, 2.675, 1e-4, 9.999999999999999e-05]
    for price in prices[:500] + [0.892, 1.0, 2000.0]:
        values += [price, math.nextafter(price, math.inf), math.nextafter(price, -math.inf), -price]
    values += prices
    repeated = values * 3
    rng.shuffle(repeated)
    return repeated


def test_float_text_stays_exact_for_values_met_again_and_their_neighbours():
    assert [v for v in neighbours_and_repeats(5) if _forms.float_text(v) != repr(v)] == []


def test_round_to_stays_exact_for_values_met_again_with_other_digits():
    rng = random.Random(9)
    mismatches = []
    for value in neighbours_and_repeats(6):
        digits = rng.choice([0, 2, 3])
        if repr(_forms.round_to(value, digits)) != repr(round(value, digits)):
            mismatches.append((value, digits))
    assert mismatches == []


TEXTS = st.text(alphabet=st.characters(blacklist_categories=("Cs",)), max_size=12) | st.sampled_from(
    ["", "'", '"', "'\"", "a'b", 'a"b', "证券ETF", "盘前处理完成\n", "\t\r\x00\x7f\\", "\u00a0\u2028",
     "\U0001F600", "半坡重启", "１，２：“”"])
SCALARS = (TEXTS | st.integers() | st.floats(allow_nan=False) | st.booleans() | st.none())
VALUES = st.recursive(
    SCALARS,
    lambda inner: (st.lists(inner, max_size=4)
                   | st.lists(inner, max_size=4).map(tuple)
                   | st.dictionaries(TEXTS | st.integers(), inner, max_size=4)),
    max_leaves=12)


@settings(max_examples=1500, deadline=None)
@given(VALUES)
def test_quoted_form_matches_repr(value):
    assert _forms.quoted_form(value) == repr(value)


@settings(max_examples=1500, deadline=None)
@given(VALUES)
def test_text_form_matches_print(value):
    assert _forms.text_form(value) == str(value)


class Reported:
    def __str__(self):
        return "<report 7>"

    def __repr__(self):
        return "Reported(7)"


@pytest.mark.parametrize("value", [Reported(), [Reported()], {"k": Reported()}, 10**40, -(10**40), True])
def test_other_values_fall_back_to_the_runtime(value):
    assert _forms.text_form(value) == str(value)
    assert _forms.quoted_form(value) == repr(value)


class Emptying:
    """A host object whose repr empties the container that holds it."""

    def __init__(self):
        self.container = None

    def __repr__(self):
        self.container.clear()
        return "Emptying()"

    def __hash__(self):
        return 1


class Payload:
    def __repr__(self):
        return "Payload()"


def emptying_list():
    first = Emptying()
    items = [first, Payload(), [Payload()], Payload()]
    first.container = items
    return items


def emptying_dict_key():
    # The key's repr runs first and frees the value that is shown next.
    key = Emptying()
    table = {key: Payload(), "b": [Payload()]}
    key.container = table
    return table


def emptying_dict_value():
    value = Emptying()
    table = {"a": value, "b": Payload(), "c": {"d": Payload()}}
    value.container = table
    return table


def holding_itself():
    items = [1]
    items.append(items)
    table = {"list": items}
    table["self"] = table
    return [table, items]


@pytest.mark.parametrize("make", [emptying_list, emptying_dict_key, emptying_dict_value,
                                  holding_itself])
def test_repr_that_changes_its_container_matches_the_runtime(make):
    # Each form walks a fresh copy, as the runtime's repr walks its own.
    expected = repr(make())
    assert _forms.quoted_form(make()) == expected
    assert _forms.text_form(make()) == expected


class NoUtf8Form:
    def __repr__(self):
        return "\ud800"


@pytest.mark.parametrize("value", [[NoUtf8Form()], {"k": NoUtf8Form()}, (NoUtf8Form(),)])
def test_repr_without_a_utf8_form_raises_as_printing_it_would(value):
    with pytest.raises(UnicodeEncodeError):
        _forms.quoted_form(value)


def test_nested_deeper_than_the_native_limit_still_matches():
    value = []
    for _ in range(200):
        value = [value, "x"]
    assert _forms.quoted_form(value) == repr(value)


def test_round_to_matches_round_on_random_values():
    rng = random.Random(11)
    values = [rng.uniform(-1e6, 1e6) for _ in range(100_000)]
    values += [round(rng.uniform(0, 5), rng.randint(1, 5)) * 100 for _ in range(100_000)]
    values += list(random_doubles(100_000, seed=3))
    mismatches = []
    for value in values:
        digits = rng.randint(0, 6)
        result, expected = _forms.round_to(value, digits), round(value, digits)
        if repr(result) != repr(expected):
            mismatches.append((value, digits, result, expected))
    assert mismatches == []


@pytest.mark.parametrize("value, digits, expected", [
    (2.5, 0, 2.0), (3.5, 0, 4.0), (0.125, 2, 0.12), (0.375, 2, 0.38), (2.675, 2, 2.67),
    (-0.001, 2, -0.0), (0, 2, 0), (7, 3, 7), (1.0347272727, 4, 1.0347), (math.inf, 2, math.inf),
])
def test_round_to_keeps_kind_and_halves_to_even(value, digits, expected):
    result = _forms.round_to(value, digits)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("value", [28.999999999999996, -2.7, 0.0, 7, 2.0**70, -(2.0**70), 1e300])
def test_truncate_matches_int(value):
    result = _forms.truncate(value)
    assert result == int(value) and type(result) is int
