#include "ostrelx/platform/path_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <utility>

#include "ostrelx/platform/system_error.h"
#include "ostrelx/platform/unique_descriptor.h"
#include "held_folder_calls.h"

namespace ost::sys {
using namespace held_folder;

namespace {

constexpr int most_links = 40;  // as the system follows on one lookup

constexpr std::string_view in_a_shared_folder =
    " in a folder that every user may write and that has the sticky bit, which this program does not ";
constexpr std::string_view in_a_group_folder =
    " in a folder that its group may write and that has the sticky bit, which this program does not ";

// Opens the folder `name` in `folder`: for reading where that is allowed, else only to
// go through it (a folder that may be searched but not read still takes files by
// name). A link at the name is followed only when `follow` is set.
int open_folder(int folder, const char* name, bool follow) {
    const int flags = O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    int descriptor = open_in(folder, name, O_RDONLY | flags);
    if (descriptor < 0 && errno == EACCES) descriptor = open_in(folder, name, O_PATH | flags);
    return descriptor;
}

std::uint32_t effective_user() { return static_cast<std::uint32_t>(::geteuid()); }

// Whether a file of `owner` in `folder` is another user's: it belongs neither to this
// process nor to the folder's owner.
bool is_another_users(const OutputFolder& folder, std::uint32_t owner) {
    return owner != effective_user() && owner != folder.owner();
}

DestinationInfo described(std::shared_ptr<OutputFolder> folder, std::string name, const struct statx& info) {
    DestinationInfo destination;
    destination.folder = std::move(folder);
    destination.name = std::move(name);
    destination.exists = true;
    destination.identity = identity_of(info);
    destination.owner = info.stx_uid;
    destination.group = info.stx_gid;
    if ((info.stx_mask & STATX_MNT_ID) != 0) destination.mount_id = info.stx_mnt_id;
    if (S_ISREG(info.stx_mode)) {
        destination.permissions = info.stx_mode & 07777;
    } else {
        destination.kind = S_ISDIR(info.stx_mode)    ? Destination::folder
                           : S_ISSOCK(info.stx_mode) ? Destination::socket
                                                     : Destination::stream;
        destination.named_pipe = S_ISFIFO(info.stx_mode);
    }
    return destination;
}

DestinationInfo nothing_at(std::shared_ptr<OutputFolder> folder, std::string name) {
    DestinationInfo nothing;
    nothing.folder = std::move(folder);
    nothing.name = std::move(name);
    return nothing;
}

// The names of a path or of a link's text, in order; a text that ends in '/' names a
// folder, whose last name is then ".". Empty names ("a//b") are none.
std::deque<std::string> names_of(const std::string& text) {
    std::deque<std::string> names;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) names.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (names.empty() || text.ends_with('/')) names.push_back(".");
    return names;
}

// The descriptor that `name` stands for in the folder of the process's own
// descriptors, when it is a number.
std::optional<int> descriptor_number(const std::string& name) {
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    if (name.empty() || name.size() > 9 || !std::all_of(name.begin(), name.end(), is_digit)) return std::nullopt;
    return std::stoi(name);
}

// Whether `folder` is the folder of this process's own descriptors (as /proc/self/fd
// and /proc/thread-self/fd reach it), whose links the system follows to the open
// files themselves.
bool is_own_descriptor_folder(const OutputFolder& folder) {
    for (const char* own : {"/proc/self/fd", "/proc/thread-self/fd"}) {
        struct statx info {};
        if (look_at(AT_FDCWD, own, 0, info) && S_ISDIR(info.stx_mode) && identity_of(info) == folder.identity())
            return true;
    }
    return false;
}

// A link, held open by itself (not followed), and what it is.
struct HeldLink {
    UniqueDescriptor descriptor;
    struct statx info {};
};

// Opens what stands at `name` in `folder` without following it: what a link that the
// walk reads is, and what its owner is, come from that one open, so the link judged is
// the link read. Nothing with errno set when nothing can be opened there.
std::optional<HeldLink> hold(int folder, const std::string& name) {
    HeldLink held;
    held.descriptor.reset(open_in(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!held.descriptor.is_open()) return std::nullopt;
    if (!look_at(held.descriptor.get(), "", AT_EMPTY_PATH, held.info)) return std::nullopt;
    return held;
}

// Reads the text of the link open at `descriptor` (or of `name` in it, when given).
bool read_link(int descriptor, const char* name, std::string& text) {
    std::size_t room = 256;
    for (;;) {
        text.assign(room, '\0');
        const ssize_t length = ::readlinkat(descriptor, name, text.data(), text.size());
        if (length < 0) return false;
        if (static_cast<std::size_t>(length) < text.size()) {
            text.resize(static_cast<std::size_t>(length));
            return true;
        }
        room *= 4;  // the text may be longer than the room given
        if (room > 1 << 20) {
            errno = ENAMETOOLONG;
            return false;
        }
    }
}

// One walk of a path, name by name.
class Walk {
public:
    Walk(std::string path, OutputStepObserver* observer, int links = 0)
        : reached_path_(std::move(path)), observer_(observer), links_(links) {}

    // Walks the path from the current folder, or from the root when it is absolute.
    std::optional<DestinationInfo> from_the_start() {
        names_ = names_of(reached_path_);
        if (!start_at(reached_path_.starts_with('/') ? "/" : ".")) return std::nullopt;
        return walk();
    }

    // Walks on from `name` in `folder`.
    std::optional<DestinationInfo> from(std::shared_ptr<OutputFolder> folder, const std::string& name) {
        folder_ = std::move(folder);
        names_ = {name};
        return walk();
    }

    // Walks the folders of the path from the current folder, or from the root: every
    // name but its last, which is left to the caller in the folder that holds it, or
    // with `every_name`, every name. With `made`, each of the path's own names that is
    // missing is made first (never a name of a link's text, as the system's mkdir of
    // each folder of the path would make none).
    std::optional<HeldName> through_folders(bool every_name, const FolderMade* made) {
        names_ = names_of(reached_path_);
        own_names_ = names_.size();
        own_path_ = reached_path_.starts_with('/') ? "/" : "";
        if (!start_at(reached_path_.starts_with('/') ? "/" : ".")) return std::nullopt;
        made_ = made;
        const std::size_t left_to_the_caller = every_name ? 0 : 1;
        while (names_.size() > left_to_the_caller) {
            const bool own = names_.size() == own_names_;  // the path's own names come last
            std::string name = std::move(names_.front());
            names_.pop_front();
            if (own) take_own_name(name);
            const Went went = step_into(name, own && made);
            if (went == Went::failed) return std::nullopt;
            if (went == Went::arrived) return HeldName{nullptr, std::move(name), std::move(arrived_->refusal)};
        }
        return HeldName{folder_, every_name ? std::string(".") : std::move(names_.front()), {}};
    }

private:
    enum class Went { on, arrived, failed };

    std::optional<DestinationInfo> walk() {
        for (;;) {
            std::string name = std::move(names_.front());
            names_.pop_front();
            const Went went = names_.empty() ? look_at_last(name) : step_into(name);
            if (went == Went::failed) return std::nullopt;
            if (went == Went::arrived) return finished();
        }
    }

    DestinationInfo finished() {
        DestinationInfo& destination = *arrived_;
        destination.path_folder = path_folder_ ? path_folder_ : destination.folder;
        destination.observer = observer_;
        if (destination.through_link) {
            destination.path.clear();
        } else {
            destination.path = reached_path_;
            destination.followed_a_link = destination.followed_a_link || followed_a_link_;
        }
        return std::move(destination);
    }

    bool start_at(const char* folder) {
        tell(observer_, OutputStep::open_folder, AT_FDCWD, folder);
        const int descriptor = open_folder(AT_FDCWD, folder, true);
        if (descriptor < 0) {
            record_errno(errno);
            return false;
        }
        folder_ = OutputFolder::adopt(descriptor);
        in_own_descriptors_ = false;
        return true;
    }

    // A folder of the path: opened in the one before it, or the link there followed.
    // With `make_if_missing`, a name that is missing is made there first.
    Went step_into(const std::string& name, bool make_if_missing = false) {
        if (name == ".") return Went::on;
        for (int look = 0; look < most_looks; ++look) {
            tell(observer_, OutputStep::open_folder, folder_->descriptor(), name);
            // A descriptor of this process is the system's to reach.
            const int descriptor = open_folder(folder_->descriptor(), name.c_str(), in_own_descriptors_);
            if (descriptor >= 0) {
                auto next = OutputFolder::adopt(descriptor);
                in_own_descriptors_ = name == "fd" && is_own_descriptor_folder(*next);
                folder_ = std::move(next);
                return Went::on;
            }
            if (errno == ENOENT && make_if_missing && !in_own_descriptors_) {
                if (!make_missing_folder(name)) return failed_on_the_way(errno);
                continue;  // opened as any folder, no link followed
            }
            if (errno != ENOTDIR && errno != ELOOP) return failed_on_the_way(errno);
            // A link, or no folder at all.
            std::optional<HeldLink> link = hold(folder_->descriptor(), name);
            if (!link) {
                if (errno == ENOENT) continue;  // gone since the open: looked at again
                return failed_on_the_way(errno);
            }
            if (S_ISLNK(link->info.stx_mode)) return follow(*link, name, false);
            if (!S_ISDIR(link->info.stx_mode)) return failed_on_the_way(ENOTDIR);
            // A folder again since the open: looked at again.
        }
        return failed_on_the_way(EAGAIN);
    }

    // The last name: what stands there, or the link there followed.
    Went look_at_last(const std::string& name) {
        if (!path_folder_) path_folder_ = folder_;
        for (int look = 0; look < most_looks; ++look) {
            if (in_own_descriptors_ && descriptor_number(name)) return through_descriptor(name);
            tell(observer_, OutputStep::look, folder_->descriptor(), name);
            struct statx info {};
            if (!look_at(folder_->descriptor(), name.c_str(), AT_SYMLINK_NOFOLLOW, info)) {
                if (errno != ENOENT) {
                    record_errno(errno, reached_path_);
                    return Went::failed;
                }
                arrived_ = nothing_at(folder_, name);
                return Went::arrived;
            }
            if (!S_ISLNK(info.stx_mode)) {
                arrived_ = described(folder_, name, info);
                return Went::arrived;
            }
            std::optional<HeldLink> link = hold(folder_->descriptor(), name);
            if (!link && errno != ENOENT) {
                record_errno(errno, reached_path_);
                return Went::failed;
            }
            if (link && S_ISLNK(link->info.stx_mode)) return follow(*link, name, true);
            // Changed since the look: looked at again.
        }
        record_errno(EAGAIN);
        return Went::failed;
    }

    // A link met on the way (`last`: at the last name), judged, read and followed.
    Went follow(const HeldLink& link, const std::string& name, bool last) {
        if (folder_->is_shared_and_sticky() && is_another_users(*folder_, link.info.stx_uid)) {
            arrived_ = described(folder_, name, link.info);
            arrived_->followed_a_link = true;
            const std::string link_is = last ? "it is another user's link"
                                             : "its path goes through another user's link '" + name + "'";
            arrived_->refusal = link_is + std::string(in_a_shared_folder) + "follow";
            return Went::arrived;
        }
        if (links_ == most_links) {
            record_errno(ELOOP);
            return Went::failed;
        }
        ++links_;
        tell(observer_, OutputStep::read_link, folder_->descriptor(), name);
        std::string text;
        if (!read_link(link.descriptor.get(), "", text)) {
            record_errno(errno);
            return Went::failed;
        }
        if (text.empty()) return failed_on_the_way(ENOENT);
        if (last) {
            followed_a_link_ = true;
            reached_path_ = text.starts_with('/') ? text : folder_part(reached_path_) + text;
        }
        std::deque<std::string> more = names_of(text);
        names_.insert(names_.begin(), more.begin(), more.end());
        if (text.starts_with('/')) return start_at("/") ? Went::on : Went::failed;
        in_own_descriptors_ = false;
        return Went::on;
    }

    // A name in the folder of this process's own descriptors: the system reaches the
    // descriptor's file through it. Where the link's text still names that file, the
    // text is walked as any path, and the file is reached by its name: a finished file
    // can then take its place.
    Went through_descriptor(const std::string& name) {
        // The folder held open must not be the descriptor that the name stands for.
        const int number = *descriptor_number(name);
        if (folder_->descriptor() == number) folder_->move_above(number);
        tell(observer_, OutputStep::look, folder_->descriptor(), name);
        struct statx info {};
        if (!look_at(folder_->descriptor(), name.c_str(), 0, info)) {
            if (errno != ENOENT) {
                record_errno(errno, reached_path_);
                return Went::failed;
            }
            arrived_ = nothing_at(folder_, name);  // a descriptor that is not open
            return Went::arrived;
        }
        DestinationInfo reached = described(folder_, name, info);
        reached.through_link = true;
        std::string text;
        if (read_link(folder_->descriptor(), name.c_str(), text) && text.starts_with('/')) {
            Walk by_name(text, observer_, links_);
            std::optional<DestinationInfo> named = by_name.from_the_start();
            if (named && (!named->refusal.empty() || (named->exists && named->identity == reached.identity))) {
                named->followed_a_link = true;
                reached_path_ = text;
                arrived_ = std::move(named);
                return Went::arrived;
            }
        }
        arrived_ = std::move(reached);
        return Went::arrived;
    }

    // Makes the missing folder `name` in the folder held; one that another made
    // meanwhile does as well. False with errno set when it cannot be made.
    bool make_missing_folder(const std::string& name) {
        tell(observer_, OutputStep::make_folder, folder_->descriptor(), name);
        if (::mkdirat(folder_->descriptor(), name.c_str(), 0777) == 0) {
            (*made_)(own_path_);
            return true;
        }
        return errno == EEXIST;
    }

    // Counts the path's own name `name` as taken, and adds it to the path of the names
    // taken so far: what the caller is told of a folder made there.
    void take_own_name(const std::string& name) {
        --own_names_;
        if (!own_path_.empty() && !own_path_.ends_with('/')) own_path_ += '/';
        own_path_ += name;
    }

    // A folder on the way that is missing, no folder, or cannot be opened.
    Went failed_on_the_way(int error) {
        if (error == ENOENT || error == ENOTDIR) {
            set_last_error(error_path_not_found);
        } else {
            record_errno(error);
        }
        return Went::failed;
    }

    std::string reached_path_;  // the path of the name, as the links' texts spell it
    OutputStepObserver* observer_;
    int links_;
    std::shared_ptr<OutputFolder> folder_;
    std::shared_ptr<OutputFolder> path_folder_;
    std::deque<std::string> names_;
    bool in_own_descriptors_ = false;
    bool followed_a_link_ = false;
    std::optional<DestinationInfo> arrived_;
    // For a walk through folders: how many of the names still to walk are the path's
    // own (the last ones: a link's text goes before them), the path up to the last of
    // its names taken, and whom to tell of a folder made.
    std::size_t own_names_ = 0;
    std::string own_path_;
    const FolderMade* made_ = nullptr;
};

}  // namespace

std::optional<DestinationInfo> walk_output_path(const std::string& path, OutputStepObserver* observer) {
    return Walk(path, observer).from_the_start();
}

std::optional<DestinationInfo> walk_from(std::shared_ptr<OutputFolder> folder, const std::string& name,
                                         const std::string& path, OutputStepObserver* observer) {
    return Walk(path, observer).from(std::move(folder), name);
}

std::optional<HeldName> walk_to_last_name(const std::string& path, OutputStepObserver* observer) {
    return Walk(path, observer).through_folders(false, nullptr);
}

std::optional<HeldName> walk_to_folder(const std::string& path, OutputStepObserver* observer) {
    return Walk(path, observer).through_folders(true, nullptr);
}

std::optional<HeldName> walk_making_folders(const std::string& path, OutputStepObserver* observer,
                                            const FolderMade& made) {
    return Walk(path, observer).through_folders(true, &made);
}

std::optional<DestinationInfo> look_without_following(std::shared_ptr<OutputFolder> folder, const std::string& name) {
    struct statx info {};
    const bool looked = look_at(folder->descriptor(), name.c_str(), AT_SYMLINK_NOFOLLOW, info);
    if (!looked && errno != ENOENT) {
        record_errno(errno, name);
        return std::nullopt;
    }
    const bool link = looked && S_ISLNK(info.stx_mode);
    DestinationInfo destination = looked && !link ? described(folder, name, info) : nothing_at(folder, name);
    destination.path_folder = std::move(folder);
    destination.confined = true;
    destination.link_in_the_way = link;
    return destination;
}

std::string planted_file_refusal(const DestinationInfo& destination) {
    if (!destination.exists || destination.through_link) return {};
    const OutputFolder& folder = *destination.folder;
    if (!folder.is_sticky() || !is_another_users(folder, destination.owner)) return {};
    if (destination.kind == Destination::file) {
        if (folder.is_shared_and_sticky())
            return "it is another user's file" + std::string(in_a_shared_folder) + "write";
        if (folder.is_sticky_for_its_group())
            return "it is another user's file" + std::string(in_a_group_folder) + "write";
    }
    if (destination.named_pipe && folder.is_shared_and_sticky())
        return "it is another user's named pipe" + std::string(in_a_shared_folder) + "write";
    return {};
}

}  // namespace ost::sys
