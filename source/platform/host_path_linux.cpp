#include "ostrelx/platform/host_path.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "ostrelx/platform/system_error.h"

namespace ost::sys {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_relative_step(std::string_view component) { return component == "." || component == ".."; }

std::string ascii_lower(std::string_view text) {
    std::string folded(text);
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

// Tells whether a directory changed since it was listed: any entry made, removed
// or renamed in it moves its modification time, and a directory put in its place
// has another inode.
struct DirectoryStamp {
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};

    static DirectoryStamp of(const struct stat& info) { return {info.st_dev, info.st_ino, info.st_mtim}; }

    bool operator==(const DirectoryStamp& other) const {
        return device == other.device && inode == other.inode && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec;
    }
};

// The stamp of the directory at `os_directory` as it is now; nothing when it is gone
// or no directory.
std::optional<DirectoryStamp> current_stamp(const std::string& os_directory) {
    struct stat info {};
    if (::stat(os_directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    return DirectoryStamp::of(info);
}

bool exists_as_spelled(const std::string& os_path) {
    struct stat info {};
    return ::lstat(os_path.c_str(), &info) == 0;
}

// One directory's names, grouped by their ASCII-lower-cased form.
class DirectoryListing {
public:
    explicit DirectoryListing(DirectoryStamp stamp) : stamp_(stamp) {}

    const DirectoryStamp& stamp() const { return stamp_; }

    void add(std::string name) { spellings_[ascii_lower(name)].push_back(std::move(name)); }

    // Takes in one name made or removed since the listing was read, and the
    // directory's stamp after that change.
    void record(const std::string& name, bool exists, DirectoryStamp stamp) {
        stamp_ = stamp;
        const std::string folded = ascii_lower(name);
        std::vector<std::string>& variants = spellings_[folded];
        const auto found = std::find(variants.begin(), variants.end(), name);
        if (exists && found == variants.end()) variants.push_back(name);
        if (!exists && found != variants.end()) variants.erase(found);
        if (variants.empty()) spellings_.erase(folded);
    }

    // The disk spelling of `name`: the name itself when it exists, else the first of
    // its case variants in listing order. Variants share their upper-cased bytes, so
    // that order is their raw byte order.
    // Null when the directory holds no such name.
    const std::string* spelling_of(std::string_view name) const {
        const auto found = spellings_.find(ascii_lower(name));
        if (found == spellings_.end()) return nullptr;
        const std::vector<std::string>& variants = found->second;
        const auto exact = std::find(variants.begin(), variants.end(), name);
        if (exact != variants.end()) return &*exact;
        return &*std::min_element(variants.begin(), variants.end());
    }

private:
    DirectoryStamp stamp_;
    std::unordered_map<std::string, std::vector<std::string>> spellings_;
};

// Reads a directory's names. A name holding '\' is left out: an engine path splits
// there, so it can never ask for that name.
std::shared_ptr<DirectoryListing> read_listing(const std::string& directory, DirectoryStamp stamp) {
    DIR* stream = ::opendir(directory.c_str());
    if (!stream) return nullptr;
    auto listing = std::make_shared<DirectoryListing>(stamp);
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || name.find('\\') != std::string_view::npos) continue;
        listing->add(std::string(name));
    }
    ::closedir(stream);
    return listing;
}

// A directory's listing checked against the disk a moment ago.
struct CheckedListing {
    enum class State { missing, unreadable, listed };
    State state = State::missing;  // missing: not there, or no directory
    std::shared_ptr<const DirectoryListing> listing;  // set when listed
};

// Cached listings by directory path (as host_path spells it). Listings are shared
// and never changed once made, so a lookup uses one after letting the lock go.
class ListingCache {
public:
    // Bounds the memory a walk over a large tree can pin; the cache starts afresh
    // when it is full.
    static constexpr std::size_t max_directories = 1024;

    static ListingCache& instance() {
        static ListingCache* const cache = new ListingCache();  // lives to the very end of the process
        return *cache;
    }

    // The listing of `directory` as the disk has it now: the cached one when its
    // stamp still matches, else read again and cached.
    CheckedListing checked(const std::string& directory) {
        const std::optional<DirectoryStamp> stamp = current_stamp(directory);
        if (!stamp) {
            forget(directory);
            return {};
        }
        std::shared_ptr<const DirectoryListing> listing = find(directory);
        if (!listing || !(listing->stamp() == *stamp)) {
            std::shared_ptr<DirectoryListing> fresh = read_listing(directory, *stamp);
            if (!fresh) return {CheckedListing::State::unreadable, nullptr};
            store(directory, fresh);
            listing = std::move(fresh);
        }
        return {CheckedListing::State::listed, std::move(listing)};
    }

    // Moves on with every change to the cache, so a result worked out from the cached
    // listings can tell whether they are still the same.
    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

    // The cached listing of `directory`, unchecked; null when there is none.
    std::shared_ptr<const DirectoryListing> find(const std::string& directory) {
        std::lock_guard guard(mutex_);
        const auto found = listings_.find(directory);
        return found == listings_.end() ? nullptr : found->second;
    }

    void forget(const std::string& directory) {
        std::lock_guard guard(mutex_);
        if (listings_.erase(directory) > 0) changed();
    }

    // After this process made or removed `name` in `directory`: a cached listing
    // takes the change in, with the directory's new stamp, rather than being read
    // again whole (a walk that fills a directory would read it once per file).
    // Without a cached listing nothing needs doing.
    void record_change(const std::string& directory, const std::string& name) {
        const std::string names[] = {name};
        record_changes(directory, names);
    }

    // As record_change, for several names of one directory changed together (a file
    // renamed within it): one stat of the directory serves them all. The name
    // `known_gone` is recorded as removed, and `known_present` as there, without a
    // look (a rename's source and destination).
    void record_changes(const std::string& directory, std::span<const std::string> names,
                        std::string_view known_gone = {}, std::string_view known_present = {}) {
        std::lock_guard guard(mutex_);
        const auto found = listings_.find(directory);
        if (found == listings_.end()) return;
        changed();
        const std::optional<DirectoryStamp> stamp = current_stamp(directory);
        const auto unrecordable = [](const std::string& name) {
            return name.empty() || name.find('\\') != std::string::npos || is_relative_step(name);
        };
        if (!stamp || std::any_of(names.begin(), names.end(), unrecordable)) {
            listings_.erase(found);
            return;
        }
        // A lookup that let the lock go may still read the listing: it gets a copy.
        std::shared_ptr<DirectoryListing>& listing = found->second;
        if (listing.use_count() > 1) listing = std::make_shared<DirectoryListing>(*listing);
        for (const std::string& name : names) {
            const bool exists =
                name == known_present || (name != known_gone && exists_as_spelled(directory + "/" + name));
            listing->record(name, exists, *stamp);
        }
    }

private:
    void store(const std::string& directory, std::shared_ptr<DirectoryListing> listing) {
        std::lock_guard guard(mutex_);
        if (listings_.size() >= max_directories) listings_.clear();
        listings_[directory] = std::move(listing);
        changed();
    }

    void changed() { generation_.fetch_add(1, std::memory_order_acq_rel); }

    std::mutex mutex_;
    std::atomic<std::uint64_t> generation_{1};
    // Changed only under the lock, and only while no lookup holds the listing.
    std::unordered_map<std::string, std::shared_ptr<DirectoryListing>> listings_;
};

// The cache key of the directory a path names: "." for the current directory,
// "/" for the root, otherwise the path without a trailing '/'.
std::string directory_key(std::string_view os_directory) {
    while (os_directory.size() > 1 && os_directory.back() == '/') os_directory.remove_suffix(1);
    if (os_directory.empty()) return ".";
    return std::string(os_directory);
}

// An engine path taken apart: its components without empty ones, and ".." dropped
// right after a leading separator, since the root is its own parent.
struct EnginePath {
    bool absolute = false;
    bool trailing_separator = false;
    std::vector<std::string_view> components;
    std::size_t text_length = 0;  // of the text parsed: room for the path spelled as given

    static EnginePath parse(std::string_view text) {
        EnginePath path;
        path.text_length = text.size();
        path.components.reserve(1 + static_cast<std::size_t>(std::count_if(text.begin(), text.end(), is_separator)));
        path.absolute = !text.empty() && is_separator(text.front());
        path.trailing_separator = !text.empty() && is_separator(text.back());
        std::size_t position = 0;
        while (position < text.size()) {
            if (is_separator(text[position])) {
                ++position;
                continue;
            }
            std::size_t end = position;
            while (end < text.size() && !is_separator(text[end])) ++end;
            const std::string_view component = text.substr(position, end - position);
            position = end;
            if (component == ".." && path.absolute && path.components.empty()) continue;
            path.components.push_back(component);
        }
        return path;
    }

    std::string start() const { return absolute ? std::string("/") : std::string(); }
};

void append_component(std::string& os_path, std::string_view name) {
    if (!os_path.empty() && os_path.back() != '/') os_path.push_back('/');
    os_path += name;
}

void finish(std::string& os_path, const EnginePath& path) {
    if (path.trailing_separator && !os_path.empty() && os_path.back() != '/') os_path.push_back('/');
}

// Every component as given; the trailing separator left out.
std::string exact_spelling(const EnginePath& path) {
    std::string os_path = path.start();
    os_path.reserve(path.text_length);
    for (const std::string_view component : path.components) append_component(os_path, component);
    return os_path;
}

// How one component was looked up in its directory.
enum class Lookup {
    exact,      // the name exists as given
    variant,    // the name exists spelled another way
    missing,    // no such name: nothing below it exists
    unlisted,   // the directory exists but cannot be read: the name stays as given
    no_directory,  // the directory to look in is not there: nothing below it exists
};

bool ends_resolving(Lookup lookup) { return lookup == Lookup::missing || lookup == Lookup::no_directory; }

// Appends the disk spelling of `component` to `os_path`, the listing of `os_path`
// being `listing`.
Lookup look_up(const DirectoryListing& listing, std::string_view component, std::string& os_path) {
    const std::string* spelling = listing.spelling_of(component);
    if (!spelling) {
        append_component(os_path, component);
        return Lookup::missing;
    }
    append_component(os_path, *spelling);
    return *spelling == component ? Lookup::exact : Lookup::variant;
}

// As look_up, with the listing of `directory` checked against the disk first (one
// stat, and a read when it changed).
Lookup look_up_checked(const std::string& directory, std::string_view component, std::string& os_path) {
    const CheckedListing checked = ListingCache::instance().checked(directory);
    if (checked.state == CheckedListing::State::listed) return look_up(*checked.listing, component, os_path);
    append_component(os_path, component);
    return checked.state == CheckedListing::State::unreadable ? Lookup::unlisted : Lookup::no_directory;
}

// Resolves every component against a listing checked against the disk: one stat
// per directory on the way.
std::string resolve_checking_every_directory(const EnginePath& path) {
    std::string os_path = path.start();
    bool resolving = true;
    for (const std::string_view component : path.components) {
        if (!resolving || is_relative_step(component)) {
            append_component(os_path, component);
            continue;
        }
        if (ends_resolving(look_up_checked(directory_key(os_path), component, os_path))) resolving = false;
    }
    return os_path;
}

// An answer from the cached listings, and how much of it still awaits its proof.
struct CachedAnswer {
    std::string os_path;
    // The leading part of os_path whose names were found as given in cached listings
    // and must still be shown to exist; 0 when nothing awaits proof.
    std::size_t unproved_length = 0;
    // Whether a cached listing, its stamp checked, lacks one of the names: nothing is
    // there.
    bool proved_missing = false;
};

// A listing used for a name spelled another way, or missing: its directory's stamp
// must still be the one it was read with.
struct ListingUsed {
    std::string directory;
    DirectoryStamp stamp;
};

// A resolution from the cached listings, part way along a path.
struct CachedResolution {
    std::string os_path;
    bool resolving = true;
    std::vector<ListingUsed> listings_to_check;
    // The leading part of the answer that a directory's stat has proved or will
    // prove, and the leading part that ends with the deepest name found as given in
    // a cached listing.
    std::size_t proven_length = 0;
    std::size_t exact_length = 0;
    bool tried_exact_spelling = false;
    // Whether every listing used so far was in the cache: the state then follows from
    // the cache alone.
    bool cached_listings_only = true;
    // Whether a cached listing lacked a name on the way.
    bool missing_from_cached_listing = false;
};

// Who shows that a path exists exactly as given, when that spelling is tried.
enum class ExactSpellingProof {
    lstat,   // one lstat, at once
    caller,  // the caller's own call on the answer; the answer comes back unproved
    failed,  // the caller's call has just failed on that spelling: it is not tried again
};

// Takes the next component of `path` into the resolution. Returns the answer at once
// when the whole path exists as given: shown by a look at the disk, or left for the
// caller to show.
std::optional<CachedAnswer> take_component(CachedResolution& resolution, const EnginePath& path,
                                           std::string_view component, ExactSpellingProof exact_proof) {
    std::string& os_path = resolution.os_path;
    if (!resolution.resolving || is_relative_step(component)) {
        append_component(os_path, component);
        return std::nullopt;
    }
    std::string directory = directory_key(os_path);
    const std::shared_ptr<const DirectoryListing> listing = ListingCache::instance().find(directory);
    Lookup lookup;
    if (listing) {
        lookup = look_up(*listing, component, os_path);
        if (lookup == Lookup::exact) {
            resolution.exact_length = os_path.size();
        } else {
            resolution.listings_to_check.push_back({std::move(directory), listing->stamp()});
            resolution.proven_length = os_path.size();
            resolution.missing_from_cached_listing = lookup == Lookup::missing;
        }
    } else {
        resolution.cached_listings_only = false;
        if (!resolution.tried_exact_spelling && exact_proof != ExactSpellingProof::failed) {
            resolution.tried_exact_spelling = true;
            std::string exact = exact_spelling(path);
            if (exact_proof == ExactSpellingProof::caller) {
                const std::size_t unproved_length = exact.size();
                return CachedAnswer{std::move(exact), unproved_length};
            }
            if (exists_as_spelled(exact)) return CachedAnswer{std::move(exact), 0};
        }
        lookup = look_up_checked(directory, component, os_path);
        // A directory that is not there proves nothing about the names before it.
        if (lookup != Lookup::no_directory) resolution.proven_length = os_path.size();
    }
    if (ends_resolving(lookup)) resolution.resolving = false;
    return std::nullopt;
}

// The resolution of the directory part of the path resolved last on this thread, for
// the next path in the same directory: a walk asks for every file of a directory in
// a row. It holds while the cache holds the listings it was made from, that is while
// the cache's generation is the same.
struct DirectoryMemo {
    std::uint64_t generation = 0;  // 0: nothing kept
    std::string engine_directory;  // the engine path up to and including its last separator
    CachedResolution resolution;
};

DirectoryMemo& directory_memo() {
    thread_local DirectoryMemo memo;
    return memo;
}

// The directory part of `engine_path` when a memo can stand for it: the path must end
// in a name, and one that is no relative step (which would not be a name of the
// directory's listing).
std::optional<std::string_view> memo_key(const EnginePath& path, std::string_view engine_path) {
    // A loop of our own: find_last_of calls memchr once for every character.
    std::size_t last_separator = engine_path.size();
    while (last_separator > 0 && !is_separator(engine_path[last_separator - 1])) --last_separator;
    last_separator = last_separator == 0 ? std::string_view::npos : last_separator - 1;
    if (path.components.empty() || last_separator == std::string_view::npos ||
        last_separator + 1 == engine_path.size() || is_relative_step(path.components.back())) {
        return std::nullopt;
    }
    return engine_path.substr(0, last_separator + 1);
}

// Resolves the components from the cached listings where it can, and proves the
// answer with as few system calls as it allows, leaving out the one lstat that shows
// the names found as given exist. Nothing when a proof fails: a cached listing was
// out of date, and every directory must be checked again.
//
// A name found as given needs only to exist: it wins whatever else its directory
// holds, and one lstat of the deepest such name proves all of them on its way. A
// name spelled another way, or missing, rests on the whole listing of its
// directory, so that directory's stamp must still match. A stat of a directory
// proves the names on the way to it too. A listing that is not cached is read at
// once and so needs no later check, unless the whole path exists as given: then
// that spelling is the answer, and one lstat proves it, or the caller's own call
// (`exact_proof`) does.
//
// The directory part of the path comes from this thread's memo when that holds.
std::optional<CachedAnswer> resolve_with_cached_listings(const EnginePath& path, std::string_view engine_path,
                                                         ExactSpellingProof exact_proof) {
    ListingCache& cache = ListingCache::instance();
    const std::uint64_t generation = cache.generation();
    const std::optional<std::string_view> directory_part = memo_key(path, engine_path);
    const std::size_t directory_components = path.components.size() - (directory_part ? 1 : 0);

    CachedResolution resolution;
    DirectoryMemo& memo = directory_memo();
    if (directory_part && memo.generation == generation && memo.engine_directory == *directory_part) {
        resolution = memo.resolution;
    } else {
        resolution.os_path = path.start();
        for (std::size_t i = 0; i < directory_components; ++i) {
            if (auto answer = take_component(resolution, path, path.components[i], exact_proof)) return answer;
        }
        if (directory_part && resolution.cached_listings_only) {
            memo.generation = generation;
            memo.engine_directory = *directory_part;
            memo.resolution = resolution;
        }
    }
    if (directory_part) {
        if (auto answer = take_component(resolution, path, path.components.back(), exact_proof)) return answer;
    }
    for (const ListingUsed& used : resolution.listings_to_check) {
        const std::optional<DirectoryStamp> stamp = current_stamp(used.directory);
        if (!stamp || !(*stamp == used.stamp)) return std::nullopt;
    }
    const bool unproved = resolution.exact_length > resolution.proven_length;
    return CachedAnswer{std::move(resolution.os_path), unproved ? resolution.exact_length : 0,
                        resolution.missing_from_cached_listing};
}

// The cached answer with its last proof made; nothing when that proof fails.
std::optional<std::string> proved(std::optional<CachedAnswer> answer) {
    if (!answer) return std::nullopt;
    if (answer->unproved_length > 0 && !exists_as_spelled(answer->os_path.substr(0, answer->unproved_length))) {
        return std::nullopt;
    }
    return std::move(answer->os_path);
}

std::string resolve(const EnginePath& path, std::string_view engine_path, ExactSpellingProof exact_proof) {
    std::optional<std::string> os_path = proved(resolve_with_cached_listings(path, engine_path, exact_proof));
    if (!os_path) os_path = resolve_checking_every_directory(path);
    finish(*os_path, path);
    return std::move(*os_path);
}

}  // namespace

std::string host_path(std::string_view engine_path) {
    return resolve(EnginePath::parse(engine_path), engine_path, ExactSpellingProof::lstat);
}

std::string host_path_used_by(std::string_view engine_path, const std::function<bool(const std::string&)>& use) {
    const EnginePath path = EnginePath::parse(engine_path);
    // A directory whose listing is not cached: a walk meets one at every turn, and its
    // files are mostly found as given, which `use` shows as well as an lstat would.
    std::optional<CachedAnswer> answer = resolve_with_cached_listings(path, engine_path, ExactSpellingProof::caller);
    if (answer) {
        finish(answer->os_path, path);
        // A path that a checked listing shows is not there: the call could only fail,
        // so it is not made, and the error is the one its failure would leave.
        if (answer->proved_missing) {
            record_errno(ENOENT, answer->os_path);
            return std::move(answer->os_path);
        }
        // A call that succeeds on the whole path has walked every name on it.
        if (use(answer->os_path) || answer->unproved_length == 0) return std::move(answer->os_path);
    }
    // The path spelled as given, when that is what the call failed on, needs no lstat
    // to show that it is not there.
    std::string exact = exact_spelling(path);
    finish(exact, path);
    const bool exact_failed = answer && answer->os_path == exact;
    std::string os_path =
        resolve(path, engine_path, exact_failed ? ExactSpellingProof::failed : ExactSpellingProof::lstat);
    if (!answer || os_path != answer->os_path) use(os_path);
    return os_path;
}

namespace {

// The cache key of the directory that holds `os_path`, and the name it has there.
std::pair<std::string, std::string> directory_and_name(std::string_view os_path) {
    while (os_path.size() > 1 && os_path.back() == '/') os_path.remove_suffix(1);
    const std::size_t slash = os_path.rfind('/');
    std::string name(slash == std::string_view::npos ? os_path : os_path.substr(slash + 1));
    std::string directory =
        slash == std::string_view::npos ? std::string(".") : directory_key(os_path.substr(0, slash == 0 ? 1 : slash));
    return {std::move(directory), std::move(name)};
}

}  // namespace

void note_entry_changed(std::string_view os_path) {
    const auto [directory, name] = directory_and_name(os_path);
    ListingCache::instance().record_change(directory, name);
}

void note_entry_renamed(std::string_view from, std::string_view to) {
    const auto [from_directory, from_name] = directory_and_name(from);
    const auto [to_directory, to_name] = directory_and_name(to);
    if (from_directory != to_directory) {
        ListingCache::instance().record_change(from_directory, from_name);
        ListingCache::instance().record_change(to_directory, to_name);
        return;
    }
    // A rename that succeeded gave the destination's name to the file and took the
    // source's name away, unless it named the destination itself.
    const std::string names[] = {from_name, to_name};
    ListingCache::instance().record_changes(to_directory, names, from_name != to_name ? from_name : std::string(),
                                            to_name);
}

void forget_directory_listing(std::string_view os_directory) {
    ListingCache::instance().forget(directory_key(os_directory));
}

}  // namespace ost::sys
