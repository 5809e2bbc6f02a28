// Order reports from the host: every report is printed; the complete fill
// (status 56) of a pending module order applies the trade to the plan and saves.
#include <string>

#include "common/console.hpp"
#include "common/forms.hpp"
#include "common/numbers.hpp"
#include "common/objects.hpp"
#include "config/config.hpp"
#include "config/state_defaults.hpp"
#include "grid/grid.hpp"
#include "grid/grid_math.hpp"
#include "grid/plan_end.hpp"
#include "host/shared.hpp"
#include "orders/composed_code.hpp"
#include "orders/orders.hpp"
#include "orders/pending_order.hpp"
#include "records/records.hpp"

namespace velmora {
namespace {

constexpr long kFilled = 56;
constexpr long kLiveDownGrids = 3;

// What a fill works on: the code's two shared records, its pending-order record
// and the traded price; its log lines go through `log`, so a line that cannot be
// written does not leave the fill half applied.
struct Fill {
    py::object context;
    py::object code;
    py::object plan;
    py::object state;
    py::object pending;
    py::object price;
    DeferredLog& log;
};

// The ordered quantity, looked up where each treatment uses it: a record without
// one stops the fill there, keeping what was already applied.
py::object amount(const Fill& fill) { return fill.pending["amount"]; }

// The report's lines; the code is composed where its line comes.
py::object print_report(const py::object& order) {
    print_line("收到order_callback：");
    print_value(order.attr("m_strOptName"));
    print_value(order.attr("m_strInstrumentName"));
    print_value(order.attr("m_strOrderRef"));
    print_value(order.attr("m_strRemark"));
    print_values({py::str("成交数量"), order.attr("m_nVolumeTraded")});
    print_value(order.attr("m_nVolumeTotal"));
    print_value(order.attr("m_strInsertDate"));
    print_value(order.attr("m_strInsertTime"));
    print_values({py::str("成交价格"), order.attr("m_dTradedPrice")});
    print_values({py::str("成交金额"), order.attr("m_dTradeAmount")});
    const py::object code = composed_code(order);
    print_value(code);
    print_value(order.attr("m_nOrderStatus"));
    return code;
}

void log_text(const Fill& fill, const std::string& text) { fill.log.write(fill.code, py::str(text)); }

void finish(const Fill& fill) {
    clear_pending_order(fill.code);
    write_param_file(fill.context);
}

void apply_first_buy(const Fill& fill) {
    fill.plan["firstBuyFlag"] = py::str("手工填写");
    fill.plan["basePrice"] = fill.price;
    fill.plan["planPositionAmount"] = amount(fill);
    log_text(fill, "首次买入股数：" + text_form(amount(fill)));
    fill.state["lastTradeType"] = py::str("买入");
    fill.state["fallbackRate"] = number(kLeastThreshold);
    finish(fill);
}

void apply_sale(const Fill& fill) {
    log_text(fill, "卖出数量：" + text_form(amount(fill)) + "/" +
                       text_form(fill.plan["planPositionAmount"]));
    fill.plan["basePrice"] = fill.price;
    update_max_min_price(fill.code, py::str("卖出"), fill.price);
    fill.plan["planPositionAmount"] = subtract(fill.plan["planPositionAmount"], amount(fill));
    end_plan_if_used_up(fill.log, fill.code, fill.plan);
    finish(fill);
}

void apply_rebound_buy(const Fill& fill) {
    fill.plan["basePrice"] = fill.price;
    update_max_min_price(fill.code, py::str("买入"), fill.price);
    fill.plan["planPositionAmount"] = add(fill.plan["planPositionAmount"], amount(fill));
    log_text(fill, "反弹买入:" + text_form(amount(fill)) + "股");
    finish(fill);
}

void apply_bottom_buy(const Fill& fill) {
    fill.plan["basePrice"] = fill.price;
    fill.plan["planPositionAmount"] = add(fill.plan["planPositionAmount"], amount(fill));
    fill.plan["downPrice"] = limit_below(fill.price, kLiveDownGrids, fill.plan["downGridRate"]);
    // After the new limit, so the tracking compares the price with it.
    update_max_min_price(fill.code, py::str("买入"), fill.price);
    log_text(fill, "底部横盘买入" + text_form(amount(fill)) + "股，网格下限修改为：" +
                       text_form(fill.plan["downPrice"]));
    finish(fill);
}

struct FillTreatment {
    const char* remark;
    void (*apply)(const Fill&);
};

constexpr FillTreatment kTreatments[] = {
    {"velmora首次买入", apply_first_buy},
    {"velmora回落卖出", apply_sale},
    {"velmora反弹买入", apply_rebound_buy},
    {"velmora底部横盘买入", apply_bottom_buy},
};

void report_missing_entry(const py::object& context, const py::object& g, const py::object& code) {
    const py::object table = g["order_status"];
    print_values({code, py::str("错误：没有状态值，请检查")});
    print_value(table);
    write_log_file(context, code, py::str("没有状态值" + text_form(table)));
}

}  // namespace

void order_callback(py::object context, py::object order_info, py::object g_in) {
    set_shared(g_in);
    const py::object g = shared();
    const py::object code = print_report(order_info);

    if (!equal(order_info.attr("m_nOrderStatus"), number(static_cast<long long>(kFilled))) ||
        !has_entry(g["paramObj"], code)) {
        print_values({py::str("状态值："), g["order_status"]});
        return;
    }
    const py::object plan = g["paramObj"][code];
    const py::object state = g["otherParamObj"][code];
    if (!has_entry(g["order_status"], code)) {
        report_missing_entry(context, g, code);
        return;
    }

    const py::object remark = order_info.attr("m_strRemark");
    for (const FillTreatment& treatment : kTreatments) {
        if (!equal(remark, py::str(treatment.remark))) continue;
        const py::object pending = g["order_status"][code];
        DeferredLog log(context);
        treatment.apply({context, code, plan, state, pending, order_info.attr("m_dTradedPrice"), log});
        log.raise_failure();
        return;
    }
}

}  // namespace velmora
