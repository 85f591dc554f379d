#pragma once

#include <cstdint>
#include <string>
#include <variant>

// The folder is named for what it holds; the namespace keeps its settled name.
namespace kestrova::core {

// What an index change does to a file's row.
enum class ChangeKind : std::uint8_t {
    Added = 0,     // the index had no row for the file
    Modified = 1,  // the index had a row
    Removed = 2,   // the file is being removed
};

// Paths are file or directory keys relative to the project root, '/'-separated.

// A file change is about to be applied to the index.
struct FileChanged {
    std::string path;
    ChangeKind change = ChangeKind::Added;
    bool operator==(const FileChanged&) const = default;
};

// A file record was written by single-file storage.
struct FileStored {
    std::string path;
    std::string language;
    std::int64_t file_id = 0;
    std::uint64_t diagnostic_count = 0;
    bool operator==(const FileStored&) const = default;
};

// A file was taken out of the index.
struct FileRemoved {
    std::string path;
    bool operator==(const FileRemoved&) const = default;
};

// A directory row was registered.
struct DirectoryAdded {
    std::string path;
    std::int64_t id = 0;
    bool operator==(const DirectoryAdded&) const = default;
};

// A directory and every file under it were taken out of the index.
struct DirectoryRemoved {
    std::string path;
    bool operator==(const DirectoryRemoved&) const = default;
};

// A parsed file was stored; `existed` tells whether the index had a row before.
struct FileIndexed {
    std::string path;
    std::uint64_t symbol_count = 0;
    bool existed = false;
    bool operator==(const FileIndexed&) const = default;
};

using KestrovaEvent = std::variant<FileChanged, FileStored, FileRemoved, DirectoryAdded,
                                   DirectoryRemoved, FileIndexed>;

}  // namespace kestrova::core
