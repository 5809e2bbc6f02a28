#include "common/console.hpp"

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "common/fixed_text.hpp"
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

// Whether this is the runtime's own print: a built-in function whose C code is
// the one the builtins module's method table lists under that name. A print
// the host put in its place (its own, or a wrapper) is none.
bool is_builtin_print(py::handle candidate) {
    if (!PyCFunction_Check(candidate.ptr())) return false;
    PyModuleDef* const builtins = PyModule_GetDef(runtime_module("builtins").ptr());
    if (builtins == nullptr) {
        PyErr_Clear();
        return false;
    }
    for (PyMethodDef* entry = builtins->m_methods; entry != nullptr && entry->ml_name != nullptr; ++entry) {
        if (std::strcmp(entry->ml_name, "print") == 0) {
            return PyCFunction_GET_FUNCTION(candidate.ptr()) == entry->ml_meth;
        }
    }
    return false;
}

struct RuntimePrint {
    py::handle function;
    bool is_builtin;
};

const RuntimePrint& runtime_print() {
    // Looked up once; the builtins module lives as long as the runtime.
    static const RuntimePrint print = [] {
        const py::handle function = runtime_attr("builtins", "print");
        return RuntimePrint{function, is_builtin_print(function)};
    }();
    return print;
}

// file.write(text), as the runtime's PyFile_WriteObject makes it for a text
// (str() of an exact text is that text), without making the bound method on
// the way: the method call looks `write` up just as the attribute lookup does
// (instance dict, descriptors, a __getattribute__ of the stream's own).
void write_text(const py::object& file, py::handle text) {
    static const FixedText write("write");
    if (!PyUnicode_CheckExact(text.ptr())) {
        if (PyFile_WriteObject(text.ptr(), file.ptr(), Py_PRINT_RAW) != 0) throw py::error_already_set();
        return;
    }
    call_method(file, write, text);
}

// What the built-in print does for one positional value and the default sep,
// end, file and flush, without its call and argument handling: sys.stdout
// looked up now, str() of the value written and then the line end, each write
// through its own lookup of the stream's write.
void builtin_print_one(py::handle value) {
    static const py::handle sys_dict = PyModule_GetDict(runtime_module("sys").ptr());
    static const FixedText stdout_name("stdout");
    PyObject* const found = PyDict_GetItemWithError(sys_dict.ptr(), stdout_name.ptr());
    if (found == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
        throw py::error_already_set();
    }
    if (found == Py_None) return;  // no console connected: print writes nothing
    // Held: a write may replace sys.stdout, and the line end goes to the same stream.
    const py::object file = py::reinterpret_borrow<py::object>(found);
    static const FixedText line_end("\n");
    write_text(file, value);
    write_text(file, line_end);
}

void print_one(py::handle value) {
    const RuntimePrint& print = runtime_print();
    if (print.is_builtin) {
        builtin_print_one(value);
    } else {
        call(print.function, value);
    }
}

// The runtime texts of recent console lines, by their exact bytes. Most lines
// come back unchanged bar after bar (the plan text of every save, the fixed
// messages), and a runtime text is immutable, so the same one can be printed
// again instead of decoding the bytes anew. Direct-mapped; long texts are not kept.
class LineTexts {
public:
    py::object get(const std::string& bytes) {
        if (bytes.size() > longest) return py::str(bytes);
        Slot& slot = slots_[slot_of(bytes)];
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
    static constexpr std::size_t sample = 32;

    // A long text is placed by its length and its first and last bytes, not by
    // all of them: the plan text of a save is over a kilobyte, and hashing it
    // whole cost more than its comparison. Texts that share a slot only replace
    // each other; a slot's text is used only when its bytes are equal.
    std::size_t slot_of(const std::string& bytes) const {
        const std::hash<std::string_view> hash;
        const std::string_view all(bytes);
        std::size_t key = hash(all.substr(0, sample));
        if (all.size() > sample) key ^= hash(all.substr(all.size() - sample)) * 31 + all.size();
        return key % slots_.size();
    }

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
    print_one(texts->get(text));
}

void print_bar_line(const std::string& text) { print_one(py::str(text)); }

void print_text(py::handle text) { print_one(text); }

void print_value(py::handle value) { print_line(text_form(value)); }

void print_values(const std::vector<py::object>& values) { print_line(paren_form(values)); }

}  // namespace velmora
