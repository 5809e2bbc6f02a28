/*
 * Works out limit prices a number of grid steps below a given price, and averages recent daily
 * closes fetched through the context. Limits and means are rounded to 3 decimals.
 */
#include "grid/grid_math.hpp"

#include "common/numbers.hpp"
#include "common/runtime.hpp"

namespace velmora {

// The rate's sign is dropped, so -0.02 and 0.02 with 3 grids both give 0.94; limit_below then
// turns a price of 10 into 9.4.
py::object below_factor(long grids, py::handle rate) {
    return subtract(number(1LL), multiply(magnitude(rate), number(static_cast<long long>(grids))));
}

py::object limit_below(py::handle price, long grids, py::handle rate) {
    return round_to(multiply(price, below_factor(grids, rate)), 3);
}

std::vector<double> daily_closes(py::handle context, py::handle code, long count) {
    py::list fields;
    fields.append("close");
    py::list codes;
    codes.append(code);
    const py::object data = context.attr("get_market_data")(
        fields, py::arg("stock_code") = codes, py::arg("period") = "1d",
        py::arg("dividend_type") = "front", py::arg("count") = count);
    // The runtime's list() takes a host series and a plain sequence alike.
    static const py::handle to_list = runtime_attr("builtins", "list");
    const py::object values = to_list(data["close"]);
    std::vector<double> closes;
    for (py::handle value : values) closes.push_back(to_double(value));
    return closes;
}

double mean_of_last(const std::vector<double>& closes, std::size_t last) {
    if (closes.empty()) throw py::value_error("no daily closes to average");
    // With fewer closes than asked for, all of them are averaged; the comparison keeps the
    // unsigned subtraction from wrapping. 10 closes with last at 5 start from index 5.
    const std::size_t from = closes.size() > last ? closes.size() - last : 0;
    double sum = 0.0;
    for (std::size_t i = from; i < closes.size(); ++i) sum += closes[i];
    return round_double(sum / static_cast<double>(closes.size() - from), 3);
}

}  // namespace velmora
