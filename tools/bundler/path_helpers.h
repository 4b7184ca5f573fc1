#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ostrelx/utility/file_system.h"

// Path texts and the few disk operations that every bundler command shares.
//
// Paths are written the Windows way: '/' and '\' both separate components, a drive
// is a letter and ':', and the tool builds its own paths with backslashes. On Linux a
// leading separator plays the role of the drive: such a path is absolute, and these
// helpers keep that separator, so "/home/u/game" never turns into a path relative to
// the current directory.
//
// Nothing here goes through the virtual file system: the operations that reach the
// disk use the shared disk file system or the platform layer directly.

// The disk file system with an empty root, so every path is used as written (an
// absolute path as it is, a relative one against the current directory). Made on
// first use and kept until the process ends. The names its listings leave out go
// to skipped_name_errors.
ost::DiskFileSystem& shared_disk_file_system();

// Reports each name a disk listing leaves out (a dangling link, a name that differs
// only in case from another, a name that is not UTF-8) as an error block on the
// error stream, so a walk goes on without it and the command ends with exit code 1.
ost::SkippedNameReporter& skipped_name_errors();

// Whether `c` separates path components ('/' or '\').
inline bool is_separator(char c) { return c == '/' || c == '\\'; }

// The pieces of a path one at a time, as split_views_at_any gives them, without a
// vector: a walk asks about the path of every file it finds.
class PathPieces {
public:
    explicit PathPieces(std::string_view text) : text_(text) {}

    bool done() const { return position_ >= text_.size(); }

    std::string_view next()
    {
        std::size_t end = position_;
        while (end < text_.size() && !is_separator(text_[end])) ++end;
        const std::string_view piece = text_.substr(position_, end - position_);
        position_ = end + 1;
        return piece;
    }

    std::size_t position() const { return position_; }
    void rewind_to(std::size_t position) { position_ = position; }

private:
    std::string_view text_;
    std::size_t position_ = 0;
};

// A name or path as messages show it: the names in bundles and file logs are outside
// input, so control characters and bytes that are no UTF-8 are written as \xHH
// (ost::sys::escape_for_display), and a name can neither start a line of its own nor
// send the terminal an escape sequence. Plain names are shown as they are.
std::string shown_name(std::string_view text);

// The pieces of `text` between any of the `separators`. A leading separator, or two
// in a row, give an empty piece; a trailing separator gives none: "\a\\b\" gives
// "", "a", "", "b".
std::vector<std::string> split_at_any(std::string_view text, std::string_view separators);
// The same pieces as views into `text`.
std::vector<std::string_view> split_views_at_any(std::string_view text, std::string_view separators);

// The last component of the path ("b" for "a\b\"); empty when there is none.
std::string name_part(std::string_view path);

// Every component but the last, joined with backslashes; empty for a path of zero
// or one component. The leading separator of an absolute path is kept, also when
// only the root is left: "\a\b" gives "\a", and "\a" gives "\".
std::string directory_part(std::string_view path);

// From the last '.' of the whole path to its end, the '.' included; empty when the
// path has no '.'. The dot may lie in a directory name: "data.old\readme" gives
// ".old\readme".
std::string file_extension(std::string_view path);

// The path before its last '.'; the whole path when it has none.
std::string strip_extension(std::string_view path);

// ASCII letters lowered; every other byte, UTF-8 included, unchanged.
std::string to_lower(std::string_view text);

// The process's current directory as the system spells it; empty when it cannot be
// told (the directory was removed).
std::string current_directory();

// The absolute, normalised, lower-case form of a path, joined with backslashes. A
// path is absolute when it starts with a drive ("c:") or a separator; any other is
// taken relative to the current directory. "." components go; ".." goes together
// with the component before it, except that a leading ".." stays and the root of
// a path that starts with a separator is never climbed out of ("/.." is "\").
// Empty components (doubled separators) stay.
std::string absolute_path(std::string_view path);

// absolute_path with every ".." left where it stands (but right after the root, the
// root being its own parent), for the walk of the path to take: a ".." steps out of
// the folder that the names before it reach, and after a link that is the link's
// target, which no reading of the text can tell.
std::string absolute_path_keeping_parent_steps(std::string_view path);

// `path` written relative to `base`: the leading components they share (compared
// exactly, letter case included) go, each remaining component of `base` becomes
// "..\", and the rest of `path` follows. Equal paths give ".".
std::string relative_path(std::string_view base, std::string_view path);

// A path named on the command line, made fit for the shared disk file system. That
// file system refuses a relative path that climbs with "..", a guard for paths read
// from files; a path the user typed is the user's own choice, so such a path is put
// under the current directory first, spelled as given. Any other path is returned
// unchanged.
std::string disk_path_of_argument(std::string_view path);

// Whether two disk paths lead to one file that exists, by whatever names and links.
bool same_file_on_disk(const std::string& left, const std::string& right);

// Creates the missing directories of `path`, from its second component on (the
// first is the drive, the root, or a relative start that must exist). A directory
// that cannot be made is reported on the error stream and the next one is tried.
void create_directory_chain(std::string_view path);

// Deletes a file on disk when it exists; a failure is reported on the error stream.
// A missing file is no error.
void delete_file(std::string_view path);
