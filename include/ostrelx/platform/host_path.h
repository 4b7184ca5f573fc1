#pragma once

#include <functional>
#include <string>
#include <string_view>

// Engine paths are lower case and separated by backslashes, while the disk keeps
// names in whatever case they were made and separates them with '/'. Every path
// the engine hands to the system goes through host_path at the last moment.
namespace ost::sys {

// The operating-system path of an engine path:
// - '\' becomes '/', and runs of separators collapse into one;
// - a leading separator makes the path absolute (it plays the role of a drive
//   letter) and is kept; ".." right after it is dropped, since '/..' is '/';
// - each component that exists on disk is spelled as on disk, found
//   ASCII-case-insensitively: the exact name when it exists, else the first
//   case-insensitive match in listing order (ASCII-uppercased bytes, then raw
//   bytes); a component that does not exist keeps the given spelling, so the
//   result names the file a create would make;
// - a trailing separator is kept.
// Directory listings are cached per directory, and every answer is checked against
// the disk, so changes made by other programs are seen: a name found as given is
// proved by one lstat of the path (which proves every such name on its way), and a
// name spelled another way, or missing, by its directory's inode and modification
// time, which must still be those the listing was read with. A path that exists
// exactly as given thus costs one lstat. The layer's own creates and removes are
// taken into the listing at once (see note_entry_changed below), since two changes
// within one tick of the file-system clock leave that time unchanged.
// Safe to call from several threads.
std::string host_path(std::string_view engine_path);

// host_path for a caller that is about to make a system call on the answer, one that
// succeeds only on a path that exists (a stat, an open of an existing file): `use`
// makes that call and tells whether it succeeded. A name that host_path would prove
// with an lstat is proved by that call instead, which saves the lstat on every path
// that is found as given. When the call fails on such an unproved answer, the path is
// resolved again as host_path does (without an lstat of the spelling the call has just
// failed on) and `use` is made once more, on the new answer, unless the answer is the
// same. A path that a cached listing, its directory's stamp checked, shows is not
// there gets no call: the last error is left as that call's failure would leave it
// ("not found"), and the answer is returned. Returns the path `use` was last made on,
// or would have been.
std::string host_path_used_by(std::string_view engine_path, const std::function<bool(const std::string&)>& use);

// Call after creating or removing `os_path` (a path as host_path returns it): the
// cached listing of the directory that holds it takes the change in, with one stat
// of the directory and one lstat of the path, instead of being read again.
void note_entry_changed(std::string_view os_path);

// Call after renaming `from` to `to`: as note_entry_changed for both. When they share a
// directory, one stat of it serves, and neither name is looked at: the rename took
// `from` away and made `to`.
void note_entry_renamed(std::string_view from, std::string_view to);

// Drops the cached listing of `os_directory` itself. Call after removing a directory.
void forget_directory_listing(std::string_view os_directory);

}  // namespace ost::sys
