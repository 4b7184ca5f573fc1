#include "ostrelx/atlas/output_claims.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "ostrelx/atlas/tool_helpers.h"
#include "ostrelx/platform/output_placement.h"
#include "ostrelx/utility/string_helpers.h"

namespace {

namespace fs = std::filesystem;

// As many links as the system follows on one lookup; past them the write fails.
constexpr int most_links = 40;

// The components of a path, without empty ones and ".".
std::deque<std::string> components_of(const std::string& path) {
    std::deque<std::string> components;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string::npos) end = path.size();
        std::string component = path.substr(start, end - start);
        if (!component.empty() && component != ".") components.push_back(std::move(component));
        start = end + 1;
    }
    return components;
}

bool is_absolute(const std::string& path) { return !path.empty() && (path.front() == '/' || path.front() == '\\'); }

// One name of a path as the system follows it, with the identity of the folder it
// names when that folder exists (and every folder before it).
struct FollowedName {
    std::string name;
    std::optional<ost::sys::FileIdentity> folder;
};

// A path as the system follows it: from the root (or, without a working folder to
// start from, from "."), names that hold no link, the existing ones first.
struct FollowedPath {
    std::string start = "/";
    std::optional<ost::sys::FileIdentity> start_folder;
    std::vector<FollowedName> names;

    // Whether the next name is to be looked up on disk: what was followed so far is a
    // folder that exists.
    bool on_disk() const { return names.empty() ? start_folder.has_value() : names.back().folder.has_value(); }
    // The text of what was followed so far, and `next` below it.
    std::string text_with(const std::string& next) const {
        std::string text = start;
        for (const FollowedName& name : names) text += (text.ends_with('/') ? "" : "/") + name.name;
        return text + (text.ends_with('/') ? "" : "/") + next;
    }
};

// Follows `path` as the system does when it writes the file: each link on the way
// is replaced by its text (relative to the link's folder, or from the root), also
// when it leads to a name that does not exist yet, and ".." goes back one name of
// what was followed so far. Below a name that does not exist, or is no folder,
// nothing is looked up: the names are taken as they are.
FollowedPath followed(const std::string& path) {
    FollowedPath result;
    std::deque<std::string> pending = components_of(path);
    if (!is_absolute(path)) {
        std::error_code error;
        const fs::path working = fs::current_path(error);
        if (error) result.start = ".";
        else {
            const std::deque<std::string> working_names = components_of(working.string());
            pending.insert(pending.begin(), working_names.begin(), working_names.end());
        }
    }
    result.start_folder = folder_identity(result.start);
    int links = 0;
    while (!pending.empty()) {
        std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == "..") {
            if (!result.names.empty()) result.names.pop_back();
            continue;
        }
        if (!result.on_disk()) {
            result.names.push_back({std::move(name), std::nullopt});
            continue;
        }
        const std::string text = result.text_with(name);
        std::error_code error;
        const fs::file_status status = fs::symlink_status(text, error);
        if (!error && fs::is_symlink(status) && links < most_links) {
            const std::string target = fs::read_symlink(text, error).string();
            if (!error) {
                ++links;
                if (is_absolute(target)) {
                    result.start = "/";
                    result.start_folder = folder_identity("/");
                    result.names.clear();
                }
                const std::deque<std::string> target_names = components_of(target);
                pending.insert(pending.begin(), target_names.begin(), target_names.end());
                continue;
            }
        }
        std::optional<ost::sys::FileIdentity> folder;
        if (!error && fs::is_directory(status)) folder = folder_identity(text);
        result.names.push_back({std::move(name), folder});
    }
    return result;
}

// What stands at the path, links followed, is neither a file nor a folder.
bool is_stream(const std::string& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    return !error && fs::exists(status) && !fs::is_regular_file(status) && !fs::is_directory(status);
}

}  // namespace

std::size_t OutputClaims::add_set(std::string description) {
    sets_.push_back(std::move(description));
    return sets_.size() - 1;
}

std::vector<OutputClaims::Place> OutputClaims::places_of(const std::string& path) {
    const FollowedPath file = followed(path);
    if (file.names.empty()) throw std::runtime_error("No file name in output path " + path);
    std::vector<std::string> lowered;
    for (const FollowedName& name : file.names) lowered.push_back(ost::lower_case(name.name));
    std::vector<Place> places;
    std::optional<ost::sys::FileIdentity> folder = file.start_folder;
    for (std::size_t depth = 0; depth < lowered.size(); ++depth) {
        if (depth > 0) folder = file.names[depth - 1].folder;
        if (!folder) break;
        places.push_back({*folder, std::vector<std::string>(lowered.begin() + static_cast<std::ptrdiff_t>(depth),
                                                            lowered.end())});
    }
    // Without a folder to start from, the path is known by its text alone.
    if (places.empty()) places.push_back({ost::sys::FileIdentity{}, std::move(lowered)});
    return places;
}

void OutputClaims::add_input(const std::string& path, std::optional<std::size_t> set) {
    if (const std::optional<ost::sys::FileIdentity> identity = ost::sys::file_identity(path))
        inputs_.try_emplace(*identity, Input{path, set});
}

const OutputClaims::Claim* OutputClaims::add_claim(const Claim& claim) {
    // A device or a named pipe is written into as it stands: a second write replaces
    // nothing there, so it is no one's to claim.
    if (is_stream(claim.path)) return nullptr;
    refuse_input(claim);
    const std::vector<Place> places = places_of(claim.path);
    for (const Place& place : places) {
        const auto same = claims_.find(place);
        if (same == claims_.end()) continue;
        const Claim& holder = same->second;
        // A bitmap no set has written yet goes to the first set that writes one there.
        if (holder.reserved && claim.bitmap && !claim.reserved) {
            release(holder);
            return add_claim(claim);
        }
        if (holder.set == claim.set) return nullptr;
        if (holder.bitmap && claim.bitmap) return &holder;
        refuse_same_file(holder, claim);
    }
    for (const Place& place : places) {
        // A file claimed where this one needs a folder.
        Place folder{place.folder, {}};
        for (std::size_t count = 1; count < place.below.size(); ++count) {
            folder.below.push_back(place.below[count - 1]);
            if (const auto file = claims_.find(folder); file != claims_.end()) refuse_folder(file->second, claim);
        }
        // A file claimed inside a folder of this one's name: it sorts right after it.
        const auto inside = claims_.upper_bound(place);
        if (inside != claims_.end() && inside->first.folder == place.folder &&
            inside->first.below.size() > place.below.size() &&
            std::equal(place.below.begin(), place.below.end(), inside->first.below.begin()))
            refuse_folder(claim, inside->second);
    }
    for (const Place& place : places) claims_.emplace(place, claim);
    return nullptr;
}

void OutputClaims::claim(std::size_t set, const std::string& path) { add_claim({set, path, false}); }

void OutputClaims::reserve_bitmap(std::size_t set, const std::string& path) {
    (void)add_claim({set, path, true, true});
}

std::optional<std::string> OutputClaims::claim_bitmap(std::size_t set, const std::string& path) {
    const Claim claim{set, path, true};
    const Claim* const holder = add_claim(claim);
    if (holder == nullptr) return std::nullopt;
    return "The bitmap " + path + " of set " + sets_[set] + " is not written: set " + sets_[holder->set] +
           " writes its bitmap there" + (holder->path == path ? "" : ", as " + holder->path);
}

void OutputClaims::refuse_input(const Claim& claim) const {
    if (inputs_.empty()) return;
    const std::optional<ost::sys::OutputLanding> landing = ost::sys::output_landing(claim.path);
    if (!landing || !landing->exists) return;
    const auto input = inputs_.find(landing->file);
    if (input == inputs_.end()) return;
    const std::string reader = input->second.set ? "set " + sets_[*input->second.set] : "the run";
    throw std::runtime_error("Set " + sets_[claim.set] + " would write " + claim.path + " over " + input->second.path +
                             ", which " + reader + " reads");
}

void OutputClaims::refuse_claims_on_inputs() const {
    if (inputs_.empty()) return;
    // Each claim stands under every place its file is known by: each is looked at once.
    std::vector<const Claim*> claims;
    std::set<std::pair<std::size_t, std::string>> seen;
    for (const auto& [place, claim] : claims_)
        if (seen.emplace(claim.set, claim.path).second) claims.push_back(&claim);
    std::stable_sort(claims.begin(), claims.end(), [](const Claim* a, const Claim* b) { return a->set < b->set; });
    for (const Claim* claim : claims) refuse_input(*claim);
}

void OutputClaims::release(const Claim& reserved) {
    const Claim released = reserved;  // `reserved` lives in the map being emptied of it
    std::erase_if(claims_, [&](const auto& entry) {
        return entry.second.reserved && entry.second.set == released.set && entry.second.path == released.path;
    });
}

void OutputClaims::refuse_same_file(const Claim& first, const Claim& second) const {
    const std::string what = first.path == second.path
                                 ? "would both write " + first.path
                                 : "would write one file, as " + first.path + " and as " + second.path;
    throw std::runtime_error("Set " + sets_[first.set] + " and set " + sets_[second.set] + " " + what);
}

void OutputClaims::refuse_folder(const Claim& file, const Claim& inside) const {
    throw std::runtime_error("Set " + sets_[file.set] + " would write the file " + file.path + ", where set " +
                             sets_[inside.set] + " writes " + inside.path + " into a folder of that name");
}
