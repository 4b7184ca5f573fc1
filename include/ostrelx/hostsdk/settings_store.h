#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The host machine's settings store: keys are folders, each value one file holding
// its text byte for byte. Keys are named as in the registry ("SOFTWARE\Qelvin\x")
// and live under <root>/HKLM/. The root is $MESHWRIGHT_SETTINGS_ROOT, else
// $XDG_CONFIG_HOME/meshwright, else ~/.config/meshwright.
namespace hostsdk::settings_store {

std::filesystem::path root();
// A key exists when its folder does.
bool key_exists(std::string_view key);
// The text of a value; nothing when the key or the value is missing or unreadable.
std::optional<std::string> query_value(std::string_view key, std::string_view name);
// Creates the key when missing and replaces the value through a temporary file and a
// rename, so a reader sees the old text or the new one. False on any failure, and a
// key or value name with an empty, "." or ".." component is refused, as is a value
// where a folder or a socket stands; a device or a named pipe there is written into.
bool set_value(std::string_view key, std::string_view name, std::string_view text);

}  // namespace hostsdk::settings_store
