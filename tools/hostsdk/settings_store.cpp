#include "ostrelx/hostsdk/settings_store.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "ostrelx/utility/output_file.h"

namespace hostsdk::settings_store {

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool plain_component(std::string_view part) { return !part.empty() && part != "." && part != ".."; }

// The folder of a key; nothing for a key with a component that is not a plain name.
std::optional<std::filesystem::path> key_folder(std::string_view key) {
    std::filesystem::path folder = root() / "HKLM";
    std::size_t start = 0;
    while (start <= key.size()) {
        const auto end = std::min(key.find('\\', start), key.size());
        const auto part = key.substr(start, end - start);
        if (!plain_component(part) || part.find('/') != std::string_view::npos) return std::nullopt;
        folder /= std::string(part);
        start = end + 1;
    }
    return folder;
}

bool plain_name(std::string_view name) {
    return plain_component(name) && name.find('/') == std::string_view::npos;
}

}  // namespace

std::filesystem::path root() {
    if (auto explicit_root = environment("MESHWRIGHT_SETTINGS_ROOT"); !explicit_root.empty()) return explicit_root;
    if (auto config = environment("XDG_CONFIG_HOME"); !config.empty())
        return std::filesystem::path(config) / "meshwright";
    return std::filesystem::path(environment("HOME")) / ".config" / "meshwright";
}

bool key_exists(std::string_view key) {
    const auto folder = key_folder(key);
    std::error_code error;
    return folder && std::filesystem::is_directory(*folder, error);
}

std::optional<std::string> query_value(std::string_view key, std::string_view name) {
    const auto folder = key_folder(key);
    if (!folder || !plain_name(name)) return std::nullopt;
    std::ifstream in(*folder / std::string(name), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

bool set_value(std::string_view key, std::string_view name, std::string_view text) {
    const auto folder = key_folder(key);
    if (!folder || !plain_name(name) || text.size() > std::numeric_limits<std::uint32_t>::max()) return false;
    std::error_code error;
    std::filesystem::create_directories(*folder, error);
    if (error) return false;
    // Written as the tool set writes its files: whole or not at all, and a folder or
    // a socket of that name in the way is refused, never renamed over. The store is
    // the registry's stand-in, which leaves its writes to the system's own pace, so
    // the value is not forced onto the disk.
    const std::string destination = (*folder / std::string(name)).string();
    try {
        ost::OutputFile value(destination, destination, ost::OutputSync::none);
        value.archive().checked_write(text.data(), static_cast<std::uint32_t>(text.size()));
        value.commit();
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

}  // namespace hostsdk::settings_store
