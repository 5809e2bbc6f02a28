#include "common/file_pair.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/runtime.hpp"

namespace velmora {
namespace py = pybind11;
namespace {

// What this process last wrote to a file, and the file's stamp right after.
struct Written {
    std::string bytes;
    FileStamp stamp;
};

std::unordered_map<std::string, Written>& last_written() {
    static auto* const written = new std::unordered_map<std::string, Written>();
    return *written;
}

// A save of this process was committed but not finished (an error between its
// moves): the next save settles it first.
bool left_unsettled = false;

// The process id as last asked; 0 when it must be asked again.
long long known_process_id = 0;

// Whether the runtime tells a forked child to forget the id (os.register_at_fork);
// without it the id is asked on every save.
bool forgotten_at_fork() {
    static const bool registered = [] {
        const py::handle os = os_module();
        if (!py::hasattr(os, "register_at_fork")) return false;
        os.attr("register_at_fork")(py::arg("after_in_child") = py::cpp_function([] { known_process_id = 0; }));
        return true;
    }();
    return registered;
}

long long process_id() {
    if (known_process_id != 0) return known_process_id;
    static const py::handle getpid = runtime_attr("os", "getpid");
    const long long id = py::handle(getpid)().cast<long long>();
    if (forgotten_at_fork()) known_process_id = id;
    return id;
}

// Temporary names carry the process id and a counter, so two processes in one
// folder never pick the same; exclusive creation settles any remaining clash.
std::string next_token() {
    static unsigned long long counter = 0;
    return std::to_string(process_id()) + "-" + std::to_string(++counter);
}

const char* const temporary_suffix = ".saving";
const char* const commit_suffix = ".commit";

std::string temporary_name(const std::string& path, const std::string& token) {
    return path + "." + token + temporary_suffix;
}

std::string commit_name(const std::string& path, const std::string& token) {
    return path + "." + token + commit_suffix;
}

// The token of a name "<file>.<token><suffix>" (empty for "<file><suffix>"),
// or nothing for any other name.
std::optional<std::string> token_in(const std::string& name, const std::string& file,
                                    const std::string& suffix) {
    if (name.size() < file.size() + suffix.size() || name.compare(0, file.size(), file) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return std::nullopt;
    }
    const std::string middle = name.substr(file.size(), name.size() - file.size() - suffix.size());
    if (middle.empty()) return middle;
    if (middle[0] != '.') return std::nullopt;
    return middle.substr(1);
}

// One file of a save, with its new bytes and what stands at its path now.
struct Planned {
    RuntimePath path;
    std::string bytes;
    std::optional<FileStamp> on_disk;

    Planned(FileSave&& file, const TextFileForm& form)
        : path(std::move(file.path)), bytes(file_bytes(std::move(file.text), form)), on_disk(stamp_of(path)) {}

    // Same bytes as this process last wrote there, and the file verifiably
    // untouched since; any doubt means a rewrite.
    bool unchanged() const {
        const auto found = last_written().find(path.utf8());
        if (found == last_written().end() || !on_disk || !on_disk->regular) return false;
        return found->second.bytes == bytes && on_disk->same_file_as(found->second.stamp);
    }

    // A new file takes the permissions of the file it replaces.
    std::optional<int> mode() const {
        if (on_disk && on_disk->regular) return on_disk->mode;
        return std::nullopt;
    }
};

struct Temporaries {
    std::string token;
    std::vector<RuntimePath> paths;
    std::vector<FileStamp> stamps;
};

void remove_quietly(const RuntimePath& path) {
    try {
        remove_if_present(path);
    } catch (py::error_already_set&) {
    }
}

// Writes every changed file completely under temporary names of one token.
// On failure none of them is left behind.
Temporaries write_temporaries(const std::vector<const Planned*>& files, bool durable) {
    for (int attempt = 1;; ++attempt) {
        Temporaries made{next_token(), {}, {}};
        try {
            for (const Planned* file : files) {
                RuntimePath path = temporary_name(file->path.utf8(), made.token);
                made.stamps.push_back(write_new_file(path, file->bytes, file->mode(), durable));
                made.paths.push_back(std::move(path));
            }
            return made;
        } catch (py::error_already_set& error) {
            for (const RuntimePath& path : made.paths) remove_quietly(path);
            // A name taken by someone else's file (or link): try the next one.
            if (!error.matches(PyExc_FileExistsError) || attempt == 100) throw;
        }
    }
}

void remember(const std::vector<const Planned*>& files, const Temporaries& made) {
    for (std::size_t i = 0; i < files.size(); ++i) {
        Written& written = last_written()[files[i]->path.utf8()];
        written.bytes.assign(files[i]->bytes);  // into the room the last bytes took
        written.stamp = made.stamps[i];
    }
}

void save_one(const Planned& file, bool durable) {
    const Temporaries made = write_temporaries({&file}, durable);
    try {
        move_file(made.paths[0], file.path, durable);
    } catch (py::error_already_set&) {
        remove_quietly(made.paths[0]);
        throw;
    }
    remember({&file}, made);
}

void save_both(const Planned& first, const Planned& second, bool durable) {
    const Temporaries made = write_temporaries({&first, &second}, durable);
    const RuntimePath committed = commit_name(first.path.utf8(), made.token);
    try {
        // The second temporary must be on the disk before the commit can be.
        if (durable) flush_folder_of(second.path.utf8());
        move_file(made.paths[0], committed, durable);
        move_file(made.paths[1], second.path, durable);
        move_file(committed, first.path, durable);
    } catch (py::error_already_set&) {
        // Whether the commit took place is the settling's to find out.
        left_unsettled = true;
        throw;
    }
    remember({&first, &second}, made);
}

std::string in_folder_of(const std::string& path, const std::string& name) {
    return folder_of(path) + "/" + name;
}

// Puts a leftover's files in place: the second file, if it was not moved yet,
// then the first.
void finish_committed(const std::string& first, const std::string& second, const std::string& committed,
                      const std::string& token, bool durable) {
    try {
        move_file(temporary_name(second, token), second, durable);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_FileNotFoundError)) throw;  // moved before the save was cut short
    }
    move_file(in_folder_of(first, committed), first, durable);
}

}  // namespace

void save_pair(FileSave first, FileSave second, bool durable) {
    if (left_unsettled) settle_pair(first.path, second.path, durable);
    const TextFileForm form = text_file_form();
    const Planned planned[] = {Planned(std::move(first), form), Planned(std::move(second), form)};
    std::vector<const Planned*> changed;
    for (const Planned& file : planned) {
        if (!file.unchanged()) changed.push_back(&file);
    }
    try {
        if (changed.size() == 1) save_one(*changed[0], durable);
        if (changed.size() == 2) save_both(*changed[0], *changed[1], durable);
    } catch (py::error_already_set&) {
        last_written().clear();
        throw;
    }
}

void settle_pair(const std::string& first, const std::string& second, bool durable) {
    last_written().clear();
    const std::string first_name = name_of(first);
    const std::string second_name = name_of(second);
    std::vector<std::string> names = folder_names(first);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::optional<std::string> token = token_in(name, first_name, commit_suffix);
        if (token && !token->empty()) finish_committed(first, second, name, *token, durable);
    }
    for (const std::string& name : names) {
        if (token_in(name, first_name, temporary_suffix) || token_in(name, second_name, temporary_suffix)) {
            remove_if_present(in_folder_of(first, name));
        }
    }
    left_unsettled = false;
}

}  // namespace velmora
