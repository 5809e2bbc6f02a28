// Two files saved as one pair: whenever a save is cut short (a kill, a power
// cut, an error between the two moves), the next reader still finds both files
// from one and the same save.
//
// A save writes each new file completely under a temporary name of its own.
// When only one file changes, one move puts it in place. When both change,
// moving the first file's temporary to its commit name is the point of no
// return: before it the save is undone (its temporaries are removed), after it
// the save is finished (the second file is moved, then the first). The reader
// settles any such leftover before it reads, so it sees the old pair or the new.
#pragma once

#include <string>

namespace velmora {

// One file of a save: where it goes and its text (UTF-8, "\n" line ends).
struct FileSave {
    std::string path;
    std::string text;
};

// Saves both files as one pair. A file whose bytes equal what this process last
// wrote to it, and that is untouched since, is left as it is. Durable: every
// file and every move reaches the disk before this returns. Errors are the
// runtime's OSError with the file's name.
void save_pair(FileSave first, FileSave second, bool durable);

// Finishes a committed save that was cut short, undoes one that was not, and
// removes every temporary a save left behind. Called before the pair is read.
// Also forgets what this process wrote, so the next save writes both files.
void settle_pair(const std::string& first, const std::string& second, bool durable);

}  // namespace velmora
