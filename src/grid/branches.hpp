// The branches of the grid step: first purchase, sale after a fall-back,
// purchase after a rebound.
#pragma once

#include <pybind11/pybind11.h>

namespace velmora {
namespace py = pybind11;

// What one grid step works on: do_one's arguments and the bar's close.
struct GridStep {
    py::object context;
    py::object code;
    py::object plan;   // g["paramObj"][code], the shared record
    py::object state;  // g["otherParamObj"][code], the shared record
    py::object account;
    py::object passorder;
    py::object get_trade_detail_data;
    py::object price;  // price, a float
};

enum class Flow { go_on, end_step };

Flow first_buy(const GridStep& step);
Flow fallback_sell(const GridStep& step, const py::object& gain_rate);
void rebound_buy(const GridStep& step, const py::object& gain_rate);

}  // namespace velmora
