"""A host strategy script for the trading terminal: seeds the shared dictionary and
wires the terminal's events to velmora.

The terminal runs this file in its embedded Python and provides the functions
`timetag_to_datetime`, `passorder` and `get_trade_detail_data` itself; put the
built module (velmora.pyd / velmora*.so) where the terminal imports from and the
plan as velmora_config.txt (test_velmora_config.txt for a back-test) in the
terminal's working folder. Connect the three functions below to the terminal's
bar event, order-report event and trade-report event.
"""

import velmora

ACCOUNT_ID = "your account id"

# The shared dictionary: velmora keeps all strategy state in it. Seed it once;
# the module fills security, paramObj and otherParamObj from the plan file.
g = {
    "param_is_ok": True,
    "plan_completed": False,
    "last_time": "",
    "first_run": True,
    "first_run_for_test": True,
    "order_status": {},
}


def init(ContextInfo):
    ContextInfo.accID = ACCOUNT_ID


def handlebar(ContextInfo):
    """Bar event: called for every bar, and several times per bar as ticks arrive."""
    account = get_trade_detail_data(ContextInfo.accID, "stock", "account")[0]  # noqa: F821 (terminal's)
    velmora.handlebar(ContextInfo, g, timetag_to_datetime, account, passorder,  # noqa: F821
                      get_trade_detail_data)  # noqa: F821


FILLED = 56


def order_callback(ContextInfo, orderInfo):
    """Order-report event: a status-56 report applies the fill to the plan, then goes into the
    trade journal velmora_trade_<code>.csv (sales by the label of the module's sale orders)."""
    velmora.order_callback(ContextInfo, orderInfo, g)
    if orderInfo.m_nOrderStatus == FILLED and orderInfo.m_nVolumeTraded > 0:
        code = orderInfo.m_strInstrumentID + "." + orderInfo.m_strExchangeID
        sale = orderInfo.m_strRemark.endswith("卖出")
        shares = -orderInfo.m_nVolumeTraded if sale else orderInfo.m_nVolumeTraded
        time = orderInfo.m_strInsertDate + " " + orderInfo.m_strInsertTime
        velmora.write_trade_rec(code, orderInfo.m_strInstrumentName, time, orderInfo.m_dTradedPrice, shares)


def trade_callback(ContextInfo, tradeInfo):
    """Trade-report event: only printed by the module."""
    velmora.on_trade_response(ContextInfo, tradeInfo)
