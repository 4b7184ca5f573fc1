#include "support/private_mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

namespace test_support {
namespace {

// The exit status of a child that got no namespace of its own.
constexpr int no_namespace = 77;

// Covers /dev with an empty file system and fills it; `null` is the system's /dev/null,
// opened before it was covered.
bool cover_device_folder(int null) {
    if (::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=16m") != 0) return false;
    const struct {
        const char* name;
        const char* target;
    } links[] = {{"/dev/fd", "/proc/self/fd"},
                 {"/dev/stdin", "/proc/self/fd/0"},
                 {"/dev/stdout", "/proc/self/fd/1"},
                 {"/dev/stderr", "/proc/self/fd/2"}};
    for (const auto& link : links)
        if (::symlink(link.target, link.name) != 0) return false;
    const int made = ::open("/dev/null", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (made < 0) return false;
    ::close(made);
    const std::string held = "/proc/self/fd/" + std::to_string(null);
    return ::mount(held.c_str(), "/dev/null", nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace

std::optional<ChildResult> run_with_private_mounts(const std::function<void()>& body,
                                                   std::chrono::milliseconds timeout) {
    ChildResult result = run_in_child(
        [&body] {
            // Made private first: a mount below a shared "/" would reach the parent's namespace.
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                ::_exit(no_namespace);
            // What the body throws ends the child: it must not go on to the tests that follow.
            try {
                body();
            } catch (const std::exception& error) {
                std::fputs(error.what(), stderr);
                ::_exit(1);
            }
        },
        timeout);
    if (result.exit_code == no_namespace) return std::nullopt;
    return result;
}

bool mount_device_folder_of_its_own() {
    const int null = ::open("/dev/null", O_PATH | O_CLOEXEC);
    if (null < 0) return false;
    const bool covered = cover_device_folder(null);
    ::close(null);
    return covered;
}

void bind_file(const std::filesystem::path& source, const std::filesystem::path& target) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        throw std::runtime_error("mount " + source.string() + " over " + target.string() + ": " +
                                 std::strerror(errno));
    }
}

}  // namespace test_support
