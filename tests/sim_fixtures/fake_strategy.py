"""A tiny grid strategy in pure Python with the module's entry points, for host tests.

It reads the plan from the working folder on its first handled bar, buys the
first block, sells one block a grid step above the base price and buys one a
grid step below, and saves the plan after every applied trade. In back-test mode
a trade applies when the order is placed; in live mode when the status-56
report arrives.
"""

import json

g = None
LABELS = {"velmora首次买入": "first", "velmora回落卖出": "sell", "velmora反弹买入": "buy"}


def _name(ctx, base):
    return ("./test_" if ctx.do_back_test else "./") + base


def _read_plan(ctx):
    with open(_name(ctx, "velmora_config.txt")) as handle:
        text = handle.read()
    return json.loads("{" + text[: text.rfind("}") + 1] + "}")


def _save(ctx):
    lines = ['"%s":%s,\n' % (code, json.dumps(rec, ensure_ascii=False, separators=(",", ":")))
             for code, rec in g["paramObj"].items() if code in g["security"]]
    with open(_name(ctx, "velmora_config.txt"), "w") as handle:
        handle.write("".join(lines))


def handlebar(ctx, g_in, timetag_to_datetime, account, passorder, get_trade_detail_data):
    global g
    g = g_in
    if not g["param_is_ok"]:
        print("参数错误！")
        return
    text = timetag_to_datetime(ctx.get_bar_timetag(ctx.barpos), "%Y-%m-%d %H:%M:%S")
    g["barDatetime"] = text
    if text == g["last_time"]:
        return
    g["last_time"] = text
    hour, minute = int(text[11:13]), int(text[14:16])
    if not ctx.do_back_test and (not ctx.is_last_bar() or (hour == 9 and minute < 33)):
        return
    if g["first_run"]:
        g["first_run"] = False
        try:
            g["paramObj"] = _read_plan(ctx)
        except (OSError, ValueError):
            g["param_is_ok"] = False
            print("plan unreadable")
            return
        g["security"] = list(g["paramObj"])
        ctx.set_universe(g["security"])
    if hour == 15 or (hour == 14 and minute > 55):
        print(text + "这段时间不交易")
        return
    for code in list(g["security"]):
        _step(ctx, code, g["paramObj"][code], account, passorder, get_trade_detail_data)
    g["first_run_for_test"] = False


def _step(ctx, code, plan, account, passorder, get_trade_detail_data):
    bar = ctx.get_market_data(["high", "low", "close"], stock_code=[code], skip_paused=True,
                              period="1m", dividend_type="front")
    if bar is None:
        print(g["barDatetime"], "no data", code)
        return
    price = float(bar["close"])
    ctx.paint("当前价", price, -1, 0)
    closes = ctx.get_market_data(["close"], stock_code=[code], period="1d", dividend_type="front", count=5)
    float(list(closes["close"])[-1])
    pending = g["order_status"].get(code)
    if (g["first_run_for_test"] and ctx.do_back_test) or plan.get("firstBuyFlag") == "自动买入":
        amount = plan["oneGridAmount"] * plan["firstBuyGrids"]
        if pending is None and account.m_dAvailable >= amount * price:
            _order(ctx, passorder, 23, code, amount, "velmora首次买入", price, plan)
        return
    base = plan["basePrice"]
    if price >= base * (1 + plan["upGridRate"]) and plan["planPositionAmount"] > 0 and pending is None:
        amount = min(plan["oneGridAmount"], plan["planPositionAmount"])
        if not ctx.do_back_test:
            held = 0
            for rec in get_trade_detail_data(ctx.accID, "stock", "position"):
                if rec.m_strInstrumentID + "." + rec.m_strExchangeID == code:
                    held = rec.m_nVolume
                    break
            amount = min(amount, held)
        _order(ctx, passorder, 24, code, amount, "velmora回落卖出", price, plan)
    elif price <= base * (1 - plan["downGridRate"]) and pending is None:
        amount = plan["oneGridAmount"]
        if account.m_dAvailable >= amount * price:
            _order(ctx, passorder, 23, code, amount, "velmora反弹买入", price, plan)


def _order(ctx, passorder, op, code, amount, label, price, plan):
    passorder(op, 1101, ctx.accID, code, 5, 0, int(amount), "velmora", 1, label, ctx)
    if ctx.do_back_test:
        _apply(ctx, code, LABELS[label], amount, price)
    else:
        g["order_status"][code] = {"tradeType": label[7:], "code": code, "amount": amount, "price": price}


def _apply(ctx, code, kind, amount, price):
    plan = g["paramObj"][code]
    plan["basePrice"] = price
    if kind == "first":
        plan["firstBuyFlag"] = "手工填写"
        plan["planPositionAmount"] = amount
    elif kind == "sell":
        plan["planPositionAmount"] -= amount
    else:
        plan["planPositionAmount"] += amount
    print(g["barDatetime"], code, kind, amount, price)
    _save(ctx)


def order_callback(ctx, order, g_in):
    global g
    g = g_in
    print("收到order_callback：", order.m_strRemark, order.m_nOrderStatus)
    code = order.m_strInstrumentID + "." + order.m_strExchangeID
    if order.m_nOrderStatus != 56 or code not in g.get("paramObj", {}):
        return
    pending = g["order_status"].pop(code, None)
    if pending is None:
        print("no pending order", code)
        return
    _apply(ctx, code, LABELS[order.m_strRemark], pending["amount"], order.m_dTradedPrice)


def on_trade_response(ctx, trade):
    print("收到交易完成信息", trade, trade.order_id, trade.price, trade.amount)
