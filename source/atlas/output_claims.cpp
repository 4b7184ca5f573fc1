#include "ostrelx/atlas/output_claims.h"

#include <stdexcept>
#include <utility>

#include "ostrelx/atlas/tool_helpers.h"
#include "ostrelx/utility/string_helpers.h"

namespace {

// The components of a path, without empty ones and ".".
std::vector<std::string> components_of(const std::string& path) {
    std::vector<std::string> components;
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

std::string joined(bool absolute, const std::vector<std::string>& components, std::size_t count) {
    std::string text = absolute ? "/" : "";
    for (std::size_t i = 0; i < count; ++i) text += (i == 0 ? "" : "/") + components[i];
    return text;
}

bool is_absolute(const std::string& path) { return !path.empty() && (path.front() == '/' || path.front() == '\\'); }

}  // namespace

std::size_t OutputClaims::add_set(std::string description) {
    sets_.push_back(std::move(description));
    return sets_.size() - 1;
}

const OutputClaims::Place& OutputClaims::folder_place(bool absolute, const std::vector<std::string>& components,
                                                      std::size_t count) {
    const std::string text = joined(absolute, components, count);
    if (const auto known = folders_.find(text); known != folders_.end()) return known->second;
    Place place;
    if (count == 0) {
        // The working folder or the root; should it be gone, every path below it is
        // compared by its text alone.
        place.folder = folder_identity(absolute ? "/" : ".").value_or(ost::sys::FileIdentity{});
    } else {
        place = folder_place(absolute, components, count - 1);
        const std::string& name = components[count - 1];
        if (!place.below.empty()) {
            // Below a folder that was not there when first seen: whatever stands here
            // now, this run made it, and it is known by its text.
            if (name == "..") place.below.pop_back();
            else place.below.push_back(ost::lower_case(name));
        } else if (const auto identity = folder_identity(text)) {
            place.folder = *identity;
        } else {
            place.below.push_back(ost::lower_case(name));
        }
    }
    return folders_.emplace(text, std::move(place)).first->second;
}

const OutputClaims::Place& OutputClaims::folder_place(const std::string& folder) {
    const std::vector<std::string> components = components_of(folder);
    return folder_place(is_absolute(folder), components, components.size());
}

void OutputClaims::claim(std::size_t set, const std::string& path) {
    const std::vector<std::string> components = components_of(path);
    if (components.empty()) throw std::runtime_error("No file name in output path " + path);
    Place place = folder_place(is_absolute(path), components, components.size() - 1);
    place.below.push_back(ost::lower_case(components.back()));
    const Claim claim{set, path};

    if (const auto same = claims_.find(place); same != claims_.end()) {
        if (same->second.set != set) refuse_same_file(same->second, claim);
        return;
    }
    // A file claimed where this one needs a folder.
    Place folder = place;
    while (folder.below.size() > 1) {
        folder.below.pop_back();
        if (const auto file = claims_.find(folder); file != claims_.end()) refuse_folder(file->second, claim);
    }
    // A file claimed inside a folder of this one's name: it sorts right after it.
    if (const auto inside = claims_.upper_bound(place); inside != claims_.end() && inside->first.folder == place.folder &&
                                                          inside->first.below.size() > place.below.size() &&
                                                          std::equal(place.below.begin(), place.below.end(),
                                                                     inside->first.below.begin()))
        refuse_folder(claim, inside->second);
    claims_.emplace(std::move(place), claim);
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
