/*
 * Tests the bundler's message streams. Three log streams print only when the verbosity reaches
 * their level, an error stream frames each flushed message between rules and can throw, and
 * standard output failures surface as exceptions. Each test makes an ArgumentList whose lifetime
 * sets the settings the streams read, with none giving the defaults. Output is caught by an
 * OutputCapture and read with take(). Text is held per stream until that stream is flushed.
 */
#include "streams.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "argument_list.h"
#include "bundler_output.h"
#include "output_capture.h"

namespace {

using Texts = std::vector<std::string>;

TEST(LogStreams, PrintWhenTheVerbosityReachesTheirLevel)
{
    struct Stream {
        LogStream& stream;
        int level;
    };
    // Levels 0, 1 and 2; a stream prints when the verbosity is at least its level.
    const Stream streams[] = {{log_stream, 0}, {verbose_stream, 1}, {detail_stream, 2}};
    for (int verbosity = 0; verbosity <= 2; ++verbosity) {
        // The verbosity counts the "-v" arguments, so two of them give 2.
        ArgumentList list(Texts(static_cast<std::size_t>(verbosity), "-v"));
        ASSERT_EQ(list.verbosity(), verbosity);
        for (const Stream& s : streams) {
            SCOPED_TRACE("verbosity " + std::to_string(verbosity) + ", level " + std::to_string(s.level));
            OutputCapture output;
            s.stream << "line " << s.level << std::endl;
            EXPECT_EQ(output.take(), verbosity >= s.level ? "line " + std::to_string(s.level) + "\n" : "");
        }
    }
}

TEST(LogStreams, WithoutAnArgumentListActAsVerbosityZero)
{
    // With no ArgumentList alive, only log_stream (level 0) prints.
    ASSERT_EQ(ArgumentList::current(), nullptr);
    OutputCapture output;
    log_stream << "shown" << std::endl;
    verbose_stream << "hidden" << std::endl;
    detail_stream << "hidden" << std::endl;
    EXPECT_EQ(output.take(), "shown\n");
}

TEST(MessageStreams, UnflushedTextJoinsTheNextMessage)
{
    ArgumentList list(Texts{"-v"});
    OutputCapture output;
    verbose_stream << "first part, ";
    error_stream << "Cannot read ";
    // Nothing is printed before a flush, and each stream keeps its own unflushed text.
    EXPECT_EQ(output.take(), "");
    verbose_stream << "second part" << std::endl;
    error_stream << "file.xml" << std::endl;
    // Each stream's held text is joined to its own next part: the verbose line is printed plain,
    // the error line framed.
    EXPECT_EQ(output.take(), "first part, second part\n" + error_text_block("Cannot read file.xml\n"));
    // A hidden message is dropped at its flush, not kept for the next one.
    detail_stream << "dropped" << std::endl;
    verbose_stream << "alone" << std::endl;
    EXPECT_EQ(output.take(), "alone\n");
}

TEST(ErrorStream, PrintsTheTextUnchangedBetweenRules)
{
    OutputCapture output;
    // A flush without a line break still prints a framed block, and no line break is added.
    error_stream << "no line break" << std::flush;
    EXPECT_EQ(output.take(), error_text_block("no line break"));
    ArgumentList list(Texts{});
    error_stream << "two\nlines" << std::endl;
    EXPECT_EQ(output.take(), error_text_block("two\nlines\n"));
}

TEST(ErrorStream, BreakOnErrorThrowsOutOfTheWriteAndRecoversAfterClear)
{
    OutputCapture output;
    // "-b" makes the error stream throw a BundlerError at the message's flush.
    ArgumentList list(Texts{"-b"});
    try {
        error_stream << "first " << 1 << std::endl;
        FAIL() << "the write did not stop";
    } catch (const BundlerError& error) {
        // The exception carries the message as written, line break included, and the block was
        // printed before the throw.
        EXPECT_STREQ(error.what(), "first 1\n");
    }
    EXPECT_EQ(output.take(), error_text_block("first 1\n"));
    // clear() resets the stream's state after the throw so that the next message is taken.
    error_stream.clear();
    // The stopped message is gone; the next one is printed alone and stops again.
    EXPECT_THROW(error_stream << "second" << std::endl, BundlerError);
    EXPECT_EQ(output.take(), error_text_block("second\n"));
}

TEST(ErrorStream, WithoutBreakOnErrorGoesOn)
{
    OutputCapture output;
    ArgumentList list(Texts{"-v", "-w"});
    // Without "-b" both messages are printed and the stream stays good.
    EXPECT_NO_THROW(error_stream << "one" << std::endl << "two" << std::endl);
    EXPECT_TRUE(error_stream.good());
    EXPECT_EQ(output.take(), error_text_block("one\n") + error_text_block("two\n"));
}

// Standard output on a full disk: a failed write reaches whoever wrote, through
// std::cout and through the message streams that print on it, instead of leaving a
// stream quietly in the bad state.
TEST(StandardOutput, AFailedWriteReachesTheWriterThroughEveryStream)
{
    // Every write to /dev/full fails with "No space left on device".
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> full(std::fopen("/dev/full", "w"), std::fclose);
    ASSERT_NE(full, nullptr);
    // Unbuffered, so a write fails at once instead of at a later flush or close.
    std::setvbuf(full.get(), nullptr, _IONBF, 0);
    StandardOutputBuffer buffer(full.get());
    struct CoutOnBuffer {
        std::streambuf* previous;
        // std::cout is pointed at the failing buffer, and badbit makes its failure throw instead
        // of only setting the state.
        explicit CoutOnBuffer(std::streambuf& buffer) : previous(std::cout.rdbuf(&buffer))
        {
            std::cout.exceptions(std::ios::badbit);
        }
        ~CoutOnBuffer()
        {
            std::cout.exceptions(std::ios::goodbit);
            std::cout.rdbuf(previous);
            // cout is restored and the streams cleared, so no stream is left in the failed state
            // after the test.
            clear_message_streams();
        }
    } cout_on_full(buffer);
    ArgumentList list(Texts{"-v"});

    const auto expect_failure = [](const char* stream, const auto& write) {
        SCOPED_TRACE(stream);
        try {
            write();
            ADD_FAILURE() << "the write did not fail";
        } catch (const StandardOutputError& error) {
            EXPECT_FALSE(error.reader_went_away());
            EXPECT_STREQ(error.what(), "Cannot write to standard output: No space left on device");
        }
    };
    // Each time the streams are cleared, as the run does where it catches the error.
    expect_failure("cout", [] { std::cout << "banner" << std::endl; });
    // Clearing between the writes lets each stream fail on its own write.
    clear_message_streams();
    expect_failure("verbose", [] { verbose_stream << "progress" << std::endl; });
    clear_message_streams();
    expect_failure("error", [] { error_stream << "trouble" << std::endl; });
}

}  // namespace
