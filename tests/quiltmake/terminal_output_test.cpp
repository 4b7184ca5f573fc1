// quiltmake's standard output on a terminal, where each line shows as it ends, and
// elsewhere, where lines wait to go out together.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>

#include "standard_output.h"
#include "support/pipe_reader.h"
#include "support/pseudo_terminal.h"
#include "support/run_writing_into.h"
#include "support/temp_dir.h"
#include "texture_files.h"

namespace {

// The texture set's image goes into a named pipe, where the run waits until the pipe
// is read: the line that announces the set shows on the terminal while it waits.
TEST(QuiltmakeOnATerminal, AVerboseLineShowsAsSoonAsItEnds) {
    test_support::TempDir folder;
    quiltmake_test::write_texture(folder, "tex/sky.png", 16, 16);
    folder.write_file("defs.xml", R"(<root><texture_set name="sky" file_format="png" nr_mips="1">)"
                                  R"(<t name="sky"/></texture_set></root>)");
    std::filesystem::create_directories(folder / "out/sky");
    ASSERT_EQ(::mkfifo((folder / "out/sky/sky.png").c_str(), 0600), 0);

    test_support::PseudoTerminal terminal;
    EXPECT_TRUE(terminal.is_open());
    int exit_code = -1;
    std::thread run([&] {
        exit_code = test_support::run_writing_into({QUILTMAKE_PROGRAM, "-v", "tex", "defs.xml", "out"},
                                                   folder.path(), terminal.descriptor(), folder / "errors.txt");
    });
    const bool shown_while_waiting = terminal.shows("Creating texture set sky...\n", std::chrono::seconds(60));
    {
        const test_support::PipeReader image(folder / "out/sky/sky.png");
        run.join();
    }
    EXPECT_TRUE(shown_while_waiting) << terminal.shown_so_far();
    EXPECT_EQ(exit_code, 0) << folder.read_file("errors.txt");
    EXPECT_TRUE(terminal.shows("All done! (", std::chrono::seconds(60))) << terminal.shown_so_far();
}

// Written into a pipe, lines wait for the end (or a full buffer) and then go out in
// one piece.
TEST(QuiltmakeStandardOutput, LinesForAPipeWaitForTheEnd) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_NONBLOCK), 0);
    std::FILE* file = ::fdopen(ends[1], "w");
    ASSERT_NE(file, nullptr);
    {
        StandardOutputBuffer buffer(file);
        std::ostream output(&buffer);
        output << "Creating texture set sky...\n" << "Done.\n";
        char block[64];
        EXPECT_EQ(::read(ends[0], block, sizeof block), -1);
        EXPECT_TRUE(buffer.finish());
        const ssize_t count = ::read(ends[0], block, sizeof block);
        EXPECT_EQ(std::string(block, static_cast<std::size_t>(std::max<ssize_t>(count, 0))),
                  "Creating texture set sky...\nDone.\n");
    }
    std::fclose(file);
    ::close(ends[0]);
}

}  // namespace
