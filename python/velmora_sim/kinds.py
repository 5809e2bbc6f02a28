"""The kinds of trade the strategy makes: its order labels, their English names and chart styles.

One table for the summary, the report and the charts. A label the table does
not know (another strategy's, or a new branch) is still shown, with the
`OTHER` style and its own text as its name, never dropped.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Tuple

LABEL_PREFIX = "velmora"


@dataclass(frozen=True)
class TradeKind:
    kind: str      # the order label without the strategy's prefix, e.g. 回落卖出
    english: str   # the name in English texts
    marker: str    # matplotlib marker of the trade on the price chart
    colour: str

    @property
    def label(self) -> str:
        """The order label the strategy passes to passorder, e.g. velmora回落卖出."""
        return LABEL_PREFIX + self.kind


TRADE_KINDS: Tuple[TradeKind, ...] = (
    TradeKind("首次买入", "first buy", "D", "#1f77b4"),
    TradeKind("反弹买入", "rebound buy", "^", "#1f77b4"),
    TradeKind("底部横盘买入", "bottom buy", "^", "#9467bd"),
    TradeKind("回落卖出", "fallback sell", "v", "#ff7f0e"),
)
OTHER = TradeKind("", "other", "X", "#e377c2")

_BY_KIND = {k.kind: k for k in TRADE_KINDS}


def kind_of_label(label: str) -> str:
    """The order label without the strategy's prefix."""
    return label[len(LABEL_PREFIX):] if label.startswith(LABEL_PREFIX) else label


def trade_kind(kind: str) -> TradeKind:
    """The table's entry for a kind, or the visible default named by the kind itself."""
    known = _BY_KIND.get(kind)
    if known is not None:
        return known
    return TradeKind(kind, "other: %s" % kind if kind else OTHER.english, OTHER.marker, OTHER.colour)
