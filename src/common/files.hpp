// Whole-file I/O through the runtime. Texts are read through the runtime's
// io.open, so the encoding is the system's default and line ends are the
// platform's, as on the host. Saved and appended files are written as bytes
// through the runtime's descriptor-level calls (os.open, os.write, os.replace,
// os.fsync), encoded the way io.open would encode them.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace py = pybind11;

// Reads the whole file as text (the runtime's exception on any failure).
py::object read_text(const std::string& path);

// Appends text, creating the file when missing: the bytes io.open(path, "a")
// would write, written in one go through the runtime's descriptor calls.
void append_text(const std::string& path, const py::handle& text);

// A path as the runtime's calls take it: its text object is made once and
// serves every call on that path. Made from any UTF-8 path.
class RuntimePath {
public:
    RuntimePath(std::string utf8);  // NOLINT(google-explicit-constructor): any path converts

    const std::string& utf8() const { return utf8_; }
    py::handle text() const { return text_; }

    // The bytes the runtime's calls would hand the system for this path (its
    // file system encoding), or null where only the runtime's own call can say
    // what happens (no such bytes, a NUL inside). Made on first use.
    const char* system_form() const;

private:
    std::string utf8_;
    py::object text_;
    mutable std::optional<std::string> system_form_;
    mutable bool system_form_made_ = false;
};

// How io.open would write a text file now: the runtime's default encoding and
// the platform's line end. Asked once for both files of a save.
struct TextFileForm {
    std::string line_end;
    py::object encoding;
    std::string codec;  // the codec's own name: "utf-8", "gbk", ...
    bool utf8 = true;  // the text's own bytes are the file's
};

TextFileForm text_file_form();

// The bytes a text file written by io.open in this form would hold for this
// text (UTF-8, "\n" line ends).
std::string file_bytes(std::string utf8_text, const TextFileForm& form);

// What the runtime's lstat says about a file: while these stay the same the
// file has not been rewritten, replaced or removed.
struct FileStamp {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    long long size = 0;
    long long mtime_ns = 0;
    int mode = 0;          // permission bits
    bool regular = false;  // a plain file, not a link, folder or device

    bool same_file_as(const FileStamp& other) const {
        return inode != 0 && device == other.device && inode == other.inode &&
               size == other.size && mtime_ns == other.mtime_ns;
    }
};

// The stamp of whatever stands at this path (links are not followed), or
// nothing when nothing does.
std::optional<FileStamp> stamp_of(const RuntimePath& path);

// The stamp of the file open at this descriptor (the runtime's fstat).
FileStamp stamp_of_open_file(int fd);

// Creates the file exclusively (FileExistsError when anything, a link included,
// stands at that path), writes the bytes, gives it `mode` when one is given
// and, when durable, flushes it to the disk. Returns its stamp as written; on
// any failure the new file is removed again.
FileStamp write_new_file(const RuntimePath& path, const std::string& bytes,
                         std::optional<int> mode, bool durable);

// Moves the file over the target in one step. Durable: the move itself has
// reached the disk when this returns (the folder is flushed on POSIX, a
// write-through move on Windows).
void move_file(const RuntimePath& from, const RuntimePath& to, bool durable);

// Makes the folder's entries (files created, moved, removed) reach the disk:
// fsync of the folder on POSIX; on Windows, whose moves are written through,
// nothing.
void flush_folder_of(const std::string& path);

// Removes the file; nothing happens when it is already gone.
void remove_if_present(const RuntimePath& path);

// Names in the folder of this path ("." for "./name").
std::vector<std::string> folder_names(const std::string& path);

// The runtime's os constant of this name (an O_ flag), 0 where the platform has none.
int os_flag(const char* name);

// Whether the runtime runs on Windows, where some calls take another road.
bool on_windows();

// The folder part of a path ("." for "./name") and its last part ("name").
std::string folder_of(const std::string& path);
std::string name_of(const std::string& path);

}  // namespace velmora
