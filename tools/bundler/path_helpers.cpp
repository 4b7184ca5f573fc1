#include "path_helpers.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <ostream>

#include "ostrelx/platform/directory.h"
#include "ostrelx/platform/host_path.h"
#include "ostrelx/platform/path_changes.h"
#include "ostrelx/utility/strings.h"
#include "streams.h"

namespace {

constexpr std::string_view path_separators = "/\\";

bool has_drive(std::string_view path) { return path.size() >= 2 && path[1] == ':'; }

std::string join_pieces(const std::vector<std::string>& pieces, std::size_t count)
{
    std::string joined;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) joined += '\\';
        joined += pieces[i];
    }
    return joined;
}

// Pieces of an absolute path that starts with a separator begin with one empty
// piece: the root. Joined alone it would give an empty (relative) path.
std::string join_keeping_root(const std::vector<std::string>& pieces, std::size_t count, bool rooted)
{
    if (rooted && count == 1) return "\\";
    return join_pieces(pieces, count);
}

class SkippedNameErrors : public ost::SkippedNameReporter {
public:
    void skipped(const ost::SkippedName& name) override { error_stream << name.message() << std::endl; }
};

// The shared disk file system: an empty root, and its skipped names reported.
class SharedDiskFileSystem : public ost::DiskFileSystem {
public:
    SharedDiskFileSystem() : ost::DiskFileSystem("") { set_skipped_name_reporter(&skipped_name_errors()); }
};

}  // namespace

ost::SkippedNameReporter& skipped_name_errors()
{
    static SkippedNameErrors reporter;
    return reporter;
}

ost::DiskFileSystem& shared_disk_file_system()
{
    static SharedDiskFileSystem file_system;
    return file_system;
}

std::string shown_name(std::string_view text) { return ost::sys::escape_for_display(text); }

std::vector<std::string_view> split_views_at_any(std::string_view text, std::string_view separators)
{
    // A plain loop over the few separators: the library's find_first_of calls memchr
    // once for every character of the text.
    const auto is_separator_char = [separators](char c) {
        return std::find(separators.begin(), separators.end(), c) != separators.end();
    };
    std::vector<std::string_view> pieces;
    // One allocation for all the pieces: there is at most one more than separators.
    pieces.reserve(1 + static_cast<std::size_t>(std::count_if(text.begin(), text.end(), is_separator_char)));
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_separator_char(text[i])) continue;
        pieces.push_back(text.substr(start, i - start));
        start = i + 1;
    }
    if (start < text.size()) pieces.push_back(text.substr(start));
    return pieces;
}

std::vector<std::string> split_at_any(std::string_view text, std::string_view separators)
{
    const std::vector<std::string_view> views = split_views_at_any(text, separators);
    return std::vector<std::string>(views.begin(), views.end());
}

std::string name_part(std::string_view path)
{
    const std::vector<std::string_view> pieces = split_views_at_any(path, path_separators);
    return pieces.empty() ? std::string() : std::string(pieces.back());
}

std::string directory_part(std::string_view path)
{
    const std::vector<std::string> pieces = split_at_any(path, path_separators);
    if (pieces.size() < 2) return {};
    const bool rooted = is_separator(path.front());
    return join_keeping_root(pieces, pieces.size() - 1, rooted);
}

std::string file_extension(std::string_view path)
{
    const std::size_t dot = path.rfind('.');
    return dot == std::string_view::npos ? std::string() : std::string(path.substr(dot));
}

std::string strip_extension(std::string_view path)
{
    const std::size_t dot = path.rfind('.');
    return std::string(dot == std::string_view::npos ? path : path.substr(0, dot));
}

std::string to_lower(std::string_view text)
{
    // ASCII only: the C library's tolower takes no byte above 0x7F from a plain char,
    // and names are UTF-8, whose bytes must stay as they are.
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

std::string current_directory()
{
    // Linux paths have no 260-character limit worth keeping: the buffer grows until
    // the whole directory fits.
    std::string buffer(256, '\0');
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            buffer.resize(buffer.find('\0'));
            return buffer;
        }
        if (errno != ERANGE) return {};
        buffer.resize(buffer.size() * 2);
    }
}

namespace {

// How absolute_path takes a "..": with the component before it, or left for the walk
// of the path to take.
enum class ParentSteps { folded, kept };

std::string absolute_path(std::string_view path, ParentSteps parent_steps)
{
    // A drive or a leading separator makes the path absolute; a leading separator is
    // the root, which ".." never climbs out of.
    const bool rooted = !path.empty() && is_separator(path.front());
    std::string full;
    if (has_drive(path) || rooted) {
        full = path;
    } else {
        full = current_directory() + "\\" + std::string(path);
    }
    const bool full_is_rooted = !full.empty() && is_separator(full.front());

    std::vector<std::string> kept;
    for (std::string& piece : split_at_any(full, path_separators)) {
        if (piece == ".") continue;
        if (piece == "..") {
            const bool at_root = full_is_rooted && kept.size() == 1;
            if (at_root) continue;
            if (parent_steps == ParentSteps::folded && !kept.empty()) {
                kept.pop_back();
                continue;
            }
            // A ".." that cannot climb further, or that is left to the walk, stays.
        }
        kept.push_back(std::move(piece));
    }
    return to_lower(join_keeping_root(kept, kept.size(), full_is_rooted));
}

}  // namespace

std::string absolute_path(std::string_view path) { return absolute_path(path, ParentSteps::folded); }

std::string absolute_path_keeping_parent_steps(std::string_view path)
{
    return absolute_path(path, ParentSteps::kept);
}

std::string relative_path(std::string_view base, std::string_view path)
{
    // The common case, a path below the base: its first pieces are the base's, and the
    // rest are its pieces after them, joined with backslashes.
    if (!base.empty() && !is_separator(base.back()) && path.size() > base.size() && path.starts_with(base) &&
        is_separator(path[base.size()])) {
        std::string_view rest = path.substr(base.size() + 1);
        if (!rest.empty() && is_separator(rest.back())) rest.remove_suffix(1);  // a trailing one is no piece
        std::string relative(rest);
        std::replace(relative.begin(), relative.end(), '/', '\\');
        return relative.empty() ? std::string(".") : relative;
    }
    PathPieces base_pieces(base);
    PathPieces path_pieces(path);
    while (!base_pieces.done() && !path_pieces.done()) {
        const std::size_t base_at = base_pieces.position();
        const std::size_t path_at = path_pieces.position();
        if (base_pieces.next() != path_pieces.next()) {
            base_pieces.rewind_to(base_at);
            path_pieces.rewind_to(path_at);
            break;
        }
    }
    std::string relative;
    relative.reserve(path.size());
    for (; !base_pieces.done(); base_pieces.next()) relative += "..\\";
    for (bool first = true; !path_pieces.done(); first = false) {
        if (!first) relative += '\\';
        relative += path_pieces.next();
    }
    return relative.empty() ? std::string(".") : relative;
}

std::string disk_path_of_argument(std::string_view path)
{
    const bool relative = !path.empty() && !is_separator(path.front()) && !has_drive(path);
    if (!relative) return std::string(path);
    for (const std::string& piece : split_at_any(path, path_separators)) {
        if (piece == "..") return current_directory() + "/" + std::string(path);
    }
    return std::string(path);
}

bool same_file_on_disk(const std::string& left, const std::string& right)
{
    std::error_code error;
    return std::filesystem::equivalent(ost::sys::host_path(left), ost::sys::host_path(right), error) && !error;
}

void create_directory_chain(std::string_view path)
{
    const std::vector<std::string> pieces = split_at_any(path, path_separators);
    for (std::size_t count = 2; count <= pieces.size(); ++count) {
        const std::string prefix = join_pieces(pieces, count);
        if (shared_disk_file_system().exists(prefix)) continue;
        const ost::sys::PathChange made = ost::sys::make_folder(ost::sys::host_path(prefix));
        if (!made) {
            const std::string cause = made.refusal.empty() ? ost::last_error_text() : made.refusal;
            error_stream << "Cant create directory \"" << prefix << "\" (" << cause << ")" << std::endl;
        }
    }
}

void delete_file(std::string_view path)
{
    if (!shared_disk_file_system().exists(path)) return;
    const ost::sys::PathChange removed = ost::sys::remove_file(ost::sys::host_path(path));
    if (!removed) {
        const std::string cause = removed.refusal.empty() ? ost::last_error_text() : removed.refusal;
        error_stream << "Cant delete \"" << path << "\" (" << cause << ")" << std::endl;
    }
}
