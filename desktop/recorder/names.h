#pragma once

// The names of recordings, shared by the native recorder and the web recorder: the target folder
// inside the project, the stem made from the user's name, the first free file name, and the
// hidden ".{}.recording" file that a recording is written to until it is complete.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::desktop::recorder {

namespace fs = std::filesystem;

// The user's name made safe for a file name: characters other than letters, digits, space, "-",
// "." and "_" become "_"; at most 120 characters; no white space at either end and no leading
// "."; "Recording" when nothing is left.
std::string safe_stem(std::string_view name);

// How many numbered names of one stem are looked at before the search gives up.
inline constexpr unsigned kNameLimit = 10000;

// The n-th name of a stem: "{stem}.{extension}" for 1, "{stem}-{n}.{extension}" from 2 on.
std::string numbered_name(std::string_view stem, std::string_view extension, unsigned n);

// The first number from `from` on (at most kNameLimit) whose name is free: neither an entry nor
// its unfinished ".{}.recording" twin exists in the folder. Any entry takes a name, a link
// that points nowhere too. Nothing when every name up to the limit is taken.
std::optional<unsigned> free_number(const fs::path& folder, std::string_view stem,
                                    std::string_view extension, unsigned from = 1);

// The name of free_number from 1, or nothing.
std::optional<std::string> free_name(const fs::path& folder, std::string_view stem,
                                     std::string_view extension);

// ".{file name}.recording".
std::string temporary_name(std::string_view file_name);

// video/media inside the project, made with its parents. Rejects with "{} is not an open project's
// folder" when the project root is not an absolute path of an existing directory, and with
// "video/media could not be made in the project: {}" when the folder cannot be made.
[[nodiscard]] std::expected<fs::path, std::string> target_folder(std::string_view project_root);

// A name chosen and held: the temporary file exists (made exclusively, so no other recording can
// choose the same name) and is open for writing.
struct Reserved {
    fs::path temporary;
    fs::path final_path;
    int fd = -1;  // write-only; owned by the holder
};

// Chooses the free name and creates its temporary file exclusively, choosing the next number when
// the create finds the name taken (another writer in between, or a link the search cannot tell
// from a free name); a name is never tried twice. The error is the errno of the failed create,
// EEXIST when every name up to the limit is taken.
[[nodiscard]] std::expected<Reserved, int> reserve(const fs::path& folder, std::string_view stem,
                                                   std::string_view extension);

// Moves a finished temporary file to its final name without ever replacing an entry that exists
// there: when the name was taken meanwhile, the next free name of the stem is used. Gives the
// final path actually used, or the errno of the failed move (the temporary file stays); EEXIST
// when every name up to the limit is taken.
[[nodiscard]] std::expected<fs::path, int> place(const fs::path& temporary,
                                                 const fs::path& final_path, std::string_view stem,
                                                 std::string_view extension);

}  // namespace kestrova::desktop::recorder
