/*
 * Appends two sample plans to the user's configuration file, then prints its path and asks for an
 * edit and a restart. read_param_file has already cleared param_is_ok when it calls this, so the
 * samples are not traded on in that read.
 */
#include <string>

#include "common/console.hpp"
#include "common/data_files.hpp"
#include "common/files.hpp"
#include "config/config.hpp"

namespace velmora {
namespace {

// Kept in the form parse_entries takes: no enclosing braces, and a comma after each record, the
// last included, which is cut with whatever follows the final "}".
const char* const sample_plans =
    "\"512880.SH\":{\"name\":\"证券ETF\",\"basePrice\":0.892,\"upPrice\":1,\"downPrice\":0.84,"
    "\"upGridRate\":0.01,\"downGridRate\":0.008,\"oneGridAmount\":1000,"
    "\"firstBuyFlag\":\"手工填写\",\"firstBuyGrids\":2,\"planPositionAmount\":2000},\n"
    "\"512660.SH\":{\"name\":\"军工ETF\",\"basePrice\":1.067,\"upPrice\":1.3,\"downPrice\":1.041,"
    "\"upGridRate\":0.01,\"downGridRate\":0.008,\"oneGridAmount\":1000,"
    "\"firstBuyFlag\":\"手工填写\",\"firstBuyGrids\":3,\"planPositionAmount\":3000},\n";

}  // namespace

// Appended, creating the file: the reader asks for the sample only where nothing exists yet.
void write_default_config_file(py::object context) {
    const std::string path = data_file(context, kConfigFileName);
    append_text(path, py::str(sample_plans));
    print_line("样例配置文件已生成，请修改" + path + "后，重启策略！");
}

}  // namespace velmora
