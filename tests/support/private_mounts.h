#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "support/child_process.h"

namespace test_support {

// Runs `body` as run_in_child does, in a mount namespace of the child's own in which
// every mount is private: what the body mounts no other process sees, and it goes
// with the child. What the body throws ends the child with status 1 and the message
// on its error output. Nothing when the system gives the process no namespace of its
// own (a plain user, a container without the right), so that the caller can skip.
std::optional<ChildResult> run_with_private_mounts(const std::function<void()>& body,
                                                   std::chrono::milliseconds timeout);

// Mounts the file `source` over the file `target`, as a container's volume of one
// file is; throws std::runtime_error when the system refuses. Call it in the body
// of run_with_private_mounts.
void bind_file(const std::filesystem::path& source, const std::filesystem::path& target);

// Mounts a file system of the child's own over /dev, with the mode of the system's
// folder of devices (0755), holding the links to the process's own streams (fd,
// stdin, stdout, stderr) and the system's /dev/null, which programs open: a file that
// a faulty program makes among the devices is made there, seen by no other process,
// and goes with the child. False when the system refuses. Call it in the body of
// run_with_private_mounts.
bool mount_device_folder_of_its_own();

}  // namespace test_support
