/*
 * Disk failures become messages here. A system errno is recorded and turned into a numeric code
 * kept per thread, and that code, the raising source position, the operation text and the code's
 * system text are joined into a DiskError whose what() survives copies. The tests also pin the
 * errno-to-code table, the path-dependent choice between codes 2 and 3, and which codes have text.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "ostrelx/platform/system_error.h"
#include "ostrelx/utility/errors.h"
#include "support/temp_dir.h"

namespace {

using test_support::TempDir;

TEST(DiskError, OpeningADirectoryForWritingReportsCode5) {
    TempDir scratch;
    const std::string directory = scratch.path().string();
    // This text is carried into the message unchanged; only the part after " => " is built from
    // the recorded code.
    const std::string operation =
        "Cannot open " + directory + " with create mode: 0x2, access: 0x40000000, share_mode: 0x1";

    // Opening a directory for writing fails with EISDIR, which the table below maps to code 5,
    // hence "0x5" in the expected message.
    const int descriptor = ::open(directory.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_EQ(descriptor, -1);
    ost::sys::record_errno(errno, directory);
    errno = 0;  // the message must not depend on errno after the failing call

    // The macro sits two lines below, so it must capture its own __FILE__ and __LINE__ rather than
    // those of a helper.
    const int raise_line = __LINE__ + 2;
    try {
        OST_THROW_DISK_ERROR(operation);
    } catch (const ost::DiskError& error) {
        const std::string message = error.what();
        // The source file is named relative to the source tree, then "(line) ".
        const std::string position = "tests/utility/errors_test.cpp(" + std::to_string(raise_line) + ") ";
        EXPECT_EQ(message.rfind(position, 0), 0u) << message;
        // The code is printed in hexadecimal with a 0x prefix, followed by the system text for
        // that code.
        EXPECT_EQ(message, position + operation + " => error code 0x5: " + "Permission denied");
        return;
    }
    FAIL() << "no DiskError";
}

TEST(DiskError, MessageForCodesWithAndWithoutSystemText) {
    // Codes 2 and 3 share one text. 112 prints as 0x70, and the unknown 0x12345 keeps ": " with
    // empty text after it.
    EXPECT_EQ(ost::disk_error_message("Cannot seek in file a", 2, "x.cpp", 7),
              "x.cpp(7) Cannot seek in file a => error code 0x2: No such file or directory");
    EXPECT_EQ(ost::disk_error_message("Cannot list dir d", 3, "x.cpp", 1),
              "x.cpp(1) Cannot list dir d => error code 0x3: No such file or directory");
    EXPECT_EQ(ost::disk_error_message("Cannot write to file f", 112, "y.cpp", 12),
              "y.cpp(12) Cannot write to file f => error code 0x70: No space left on device");
    EXPECT_EQ(ost::disk_error_message("op", 0x12345, "z.cpp", 3), "z.cpp(3) op => error code 0x12345: ");
}

TEST(DiskError, IsAnErrorWithCStackAndACopyKeepsTheMessage) {
    // throw_disk_error reads this per-thread code rather than errno, which gives the 0x70 and
    // disk-full text below.
    ost::sys::set_last_error(ost::sys::error_disk_full);
    try {
        ost::throw_disk_error("Cannot write to file out.bundle", "w.cpp", 9);
    } catch (const ost::ErrorWithCStack& error) {
        const auto* disk_error = dynamic_cast<const ost::DiskError*>(&error);
        ASSERT_NE(disk_error, nullptr);
        const ost::DiskError copy(*disk_error);
        EXPECT_STREQ(copy.what(), error.what());
        EXPECT_STREQ(copy.what(),
                     "w.cpp(9) Cannot write to file out.bundle => error code 0x70: No space left on device");
        // DiskError is a std::runtime_error as well as an ErrorWithCStack, so either base gives
        // the same what().
        const std::runtime_error& as_standard = copy;
        EXPECT_STREQ(as_standard.what(), error.what());
        return;
    }
    FAIL() << "no error";
}

TEST(ErrorWithCStack, CopyKeepsThePlainMessage) {
    const ost::ErrorWithCStack original("Cant read from null data store");
    ost::ErrorWithCStack copy(original);
    EXPECT_STREQ(copy.what(), "Cant read from null data store");
    copy = ost::ErrorWithCStack("Out of memory allocating 12 bytes");
    EXPECT_STREQ(copy.what(), "Out of memory allocating 12 bytes");
    EXPECT_STREQ(original.what(), "Cant read from null data store");
}

TEST(SystemError, ErrnoMapsToWindowsCodes) {
    const struct {
        int error_number;
        bool exclusive_create;
        std::uint32_t expected;
    } cases[] = {
        {0, false, 0},
        {ENOENT, false, 2},
        {ENOTDIR, false, 3},
        {EACCES, false, 5},
        {EPERM, false, 5},
        {EISDIR, false, 5},
        {EBADF, false, 6},
        {ENOMEM, false, 8},
        {EINVAL, false, 87},
        {ENOSPC, false, 112},
        {ENOTEMPTY, false, 145},
        {EEXIST, false, 183},
        {EEXIST, true, 80},
        {ENAMETOOLONG, false, 206},
        {EROFS, false, 19},
        {EMFILE, false, 4},
        {ENFILE, false, 4},
        {EIO, false, 1117},
        {ELOOP, false, 0x20000000u | ELOOP},
        {EXDEV, false, 0x20000000u | EXDEV},
    };
    // EEXIST maps to 183 unless the create was exclusive, then to 80. Errnos without an entry
    // become 0x20000000 ORed with the errno, so error_text can still describe them.
    for (const auto& c : cases)
        EXPECT_EQ(ost::sys::win32_code_from_errno(c.error_number, c.exclusive_create), c.expected)
            << "errno " << c.error_number;
}

TEST(SystemError, MissingParentMakesPathNotFound) {
    TempDir scratch;
    const std::string existing_parent = (scratch.path() / "missing").string();
    const std::string missing_parent = (scratch.path() / "nowhere" / "missing").string();
    const auto code_for = [](const std::string& path) {
        ost::sys::record_errno(ENOENT, path);
        return ost::sys::last_error();
    };
    // For ENOENT the code turns on the parent: 2 when the parent exists, 3 when it is missing too.
    EXPECT_EQ(code_for(existing_parent), 2u);
    EXPECT_EQ(ost::sys::last_error(), 2u);
    EXPECT_EQ(code_for(missing_parent), 3u);
    EXPECT_EQ(ost::sys::last_error(), 3u);
    // Trailing separators are dropped before the parent is taken, so "missing/" still has the
    // missing "nowhere" as parent, and "missing//" has the scratch folder.
    EXPECT_EQ(code_for(missing_parent + "/"), 3u);
    EXPECT_EQ(code_for(existing_parent + "//"), 2u);
    // A path at the file-system root, and the empty path, fall back to 2.
    EXPECT_EQ(code_for("/missing-at-the-root-of-ostrel-tests"), 2u);
    EXPECT_EQ(code_for(""), 2u);
    // A code set afterwards is not turned by the path recorded before it.
    ost::sys::record_errno(ENOENT, missing_parent);
    ost::sys::set_last_error(2);
    EXPECT_EQ(ost::sys::last_error(), 2u);
}

TEST(SystemError, LastErrorIsPerThread) {
    ost::sys::set_last_error(ost::sys::error_access_denied);
    std::uint32_t seen_on_other_thread = 1;
    std::thread([&] { seen_on_other_thread = ost::sys::last_error(); }).join();
    // A fresh thread starts at 0, so the code set on this thread never leaks to others.
    EXPECT_EQ(seen_on_other_thread, 0u);
    EXPECT_EQ(ost::sys::last_error(), ost::sys::error_access_denied);
}

TEST(SystemError, TextsHaveNoLineBreakAndUnknownCodesHaveNone) {
    EXPECT_EQ(ost::sys::error_text(ost::sys::error_access_denied), "Permission denied");
    EXPECT_EQ(ost::sys::error_text(0x20000000u | ELOOP), "Too many levels of symbolic links");
    // An unknown code yields an empty string rather than a generic message.
    EXPECT_EQ(ost::sys::error_text(0x12345), "");
    EXPECT_FALSE(ost::sys::error_text(ost::sys::error_sharing_violation).empty());
}

}  // namespace
