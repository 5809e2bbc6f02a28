#include "common/console.hpp"

#include <array>
#include <functional>
#include <string>

#include "common/forms.hpp"
#include "common/objects.hpp"
#include "common/runtime.hpp"

namespace velmora {
namespace {

// A text printed again is worth its UTF-8 form kept inside it: a UTF-8
// stream's write then copies those bytes instead of encoding the text anew
// on every print (most lines are Chinese, which takes the slow road). The
// text itself does not change. Only a line seen twice pays for the copy.
void keep_utf8_form(const py::object& text) {
    if (PyUnicode_AsUTF8AndSize(text.ptr(), nullptr) == nullptr) PyErr_Clear();  // unencodable: left as it is
}

py::handle runtime_print() {
    // Looked up once; the builtins module lives as long as the runtime.
    static const py::handle print = runtime_attr("builtins", "print");
    return print;
}

// The runtime texts of recent console lines, by their exact bytes. Most lines
// come back unchanged bar after bar (the plan text of every save, the fixed
// messages), and a runtime text is immutable, so the same one can be printed
// again instead of decoding the bytes anew. Direct-mapped; long texts are not kept.
class LineTexts {
public:
    py::object get(const std::string& bytes) {
        if (bytes.size() > longest) return py::str(bytes);
        Slot& slot = slots_[std::hash<std::string>{}(bytes) % slots_.size()];
        if (!slot.text || slot.bytes != bytes) {
            slot.text = py::str(bytes);
            slot.bytes = bytes;
        } else {
            keep_utf8_form(slot.text);
        }
        return slot.text;
    }

private:
    static constexpr std::size_t longest = 16384;
    struct Slot {
        std::string bytes;
        py::object text;
    };
    std::array<Slot, 128> slots_{};
};

}  // namespace

// One print call per line, the terminal may show each as a record of its own.
void print_line(const std::string& text) {
    static LineTexts* const texts = new LineTexts();  // with the runtime's lock held
    call(runtime_print(), texts->get(text));
}

void print_text(py::handle text) { call(runtime_print(), text); }

void print_value(py::handle value) { print_line(text_form(value)); }

void print_values(const std::vector<py::object>& values) { print_line(paren_form(values)); }

}  // namespace velmora
