#include "support/private_mounts.h"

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

void bind_file(const std::filesystem::path& source, const std::filesystem::path& target) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        throw std::runtime_error("mount " + source.string() + " over " + target.string() + ": " +
                                 std::strerror(errno));
    }
}

}  // namespace test_support
