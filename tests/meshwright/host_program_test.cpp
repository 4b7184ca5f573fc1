#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/cli_harness.h"
#include "support/pipe_reader.h"
#include "support/run_writing_into.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::RunResult;

const fs::path sample_scene = fs::path(OSTREL_SOURCE_DIR) / "samples/scenes/skinned_arm.scene";

// Runs the host in a folder of its own with a settings store there.
class HostRun {
public:
    RunResult run(std::vector<std::string> arguments, std::vector<std::pair<std::string, std::string>> environment = {}) {
        test_support::RunOptions options;
        options.working_directory = folder.path();
        options.environment = std::move(environment);
        options.environment.emplace_back("MESHWRIGHT_SETTINGS_ROOT", (folder / "settings").string());
        return test_support::run_program(MESHWRIGHT_HOST_PROGRAM, arguments, options);
    }

    test_support::TempDir folder;
};

TEST(HostProgram, ExportsASkinnedSceneToTheSummary) {
    HostRun host;
    const RunResult result = host.run({sample_scene.string(), "arm"});
    EXPECT_EQ(result.exit_code, 0) << result.standard_error;
    EXPECT_NE(result.standard_output.find("plug-in: Ostrel Exporter PlugIn, exporter OstrelExporterPlugIn"),
              std::string::npos);
    EXPECT_NE(result.standard_output.find("export result: 1 (exported)\n"), std::string::npos);
    EXPECT_NE(result.standard_output.find("1021 edit \"Export Done!\\r\\n---"), std::string::npos)
        << result.standard_output;
    EXPECT_NE(result.standard_output.find("No errors"), std::string::npos);
    EXPECT_NE(result.standard_output.find("1023 static \"Export Done\""), std::string::npos);
}

// The plug-in writes the model file whatever its summary reports; the host's exit
// code tells whether the summary reports errors, warnings being no failure.
TEST(HostProgram, AnExportWithErrorsInItsSummaryExitsWithOne) {
    const struct {
        const char* scene;
        int exit_code;
        const char* summary;
    } cases[] = {
        {"node tri\nobject mesh\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\nf 0 1 5\n", 1,
         "1021 edit \"EXPORT ABORTED! Correct errors and retry export.\\r\\n"},
        {"node empty\n", 0, "1021 edit \"Export Done!\\r\\n"},
    };
    for (const auto& c : cases) {
        HostRun host;
        host.folder.write_file("test.scene", std::string("meshwright-scene 1\n") + c.scene);
        const RunResult result = host.run({"test.scene", "out"});
        EXPECT_EQ(result.exit_code, c.exit_code) << c.scene << result.standard_error;
        EXPECT_NE(result.standard_output.find("export result: 1 (exported)\n"), std::string::npos) << c.scene;
        EXPECT_NE(result.standard_output.find(c.summary), std::string::npos) << result.standard_output;
        EXPECT_TRUE(fs::exists(host.folder / "out.ostrel")) << c.scene;
    }
}

TEST(HostProgram, CancelledOptionsLeaveTheSettingsUntouched) {
    HostRun host;
    host.folder.write_file("answers.txt", "# the user thinks better of it\ndialog 104: click 1003\n");
    const RunResult result = host.run({"--answers", "answers.txt", sample_scene.string(), "arm"});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.standard_output.find("export result: 2"), std::string::npos);
    EXPECT_NE(result.standard_output.find("dialog 104 closed with 0"), std::string::npos);
    EXPECT_FALSE(fs::exists(host.folder / "settings"));
}

TEST(HostProgram, AFailingExportIsShownInTheFailureBox) {
    HostRun host;
    host.folder.write_file("broken.scene", R"(meshwright-scene 1
node mesh
object mesh
v 0 0 0
skin
weight 0 bone 1
node bone
flags hidden
)");
    host.folder.write_file("answers.txt", "dialog 104: uncheck 1011\n");
    const RunResult result = host.run({"--answers", "answers.txt", "broken.scene", "out.ostrel"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.standard_output.find("message box \"Export failure\" \"Failure finding node bone - there must"),
              std::string::npos)
        << result.standard_output;
    EXPECT_NE(result.standard_output.find("export result: 0"), std::string::npos);
    // The progress window is destroyed and the host scene released all the same.
    EXPECT_NE(result.standard_output.find("dialog 103 destroyed"), std::string::npos);
    EXPECT_EQ(result.standard_output.find("host: the scene was opened"), std::string::npos);
}

TEST(HostProgram, CancelDuringTheExportAnswersTwo) {
    HostRun host;
    host.folder.write_file("answers.txt", "dialog 103 @3: click 1003\n");
    const RunResult result = host.run({"--answers", "answers.txt", sample_scene.string(), "arm"});
    EXPECT_EQ(result.exit_code, 2) << result.standard_output;
    EXPECT_NE(result.standard_output.find("export result: 2"), std::string::npos);
}

TEST(HostProgram, SettingsPersistAndTheSameSceneGivesTheSameTranscript) {
    HostRun host;
    host.folder.write_file("answers.txt", "dialog 104: check 1025\ndialog 104: set 1026 0.5\ndialog 104: check 1005\n");
    const RunResult first = host.run({"--answers", "answers.txt", sample_scene.string(), "arm"});
    ASSERT_EQ(first.exit_code, 0) << first.standard_output;
    EXPECT_EQ(host.folder.read_file("settings/HKLM/SOFTWARE/Qelvin/meshwright8/snap_to_unit_unit"), "0.5");
    EXPECT_EQ(host.folder.read_file("settings/HKLM/SOFTWARE/Qelvin/meshwright8/debug_output"), "false");
    EXPECT_EQ(host.folder.read_file("settings/HKLM/SOFTWARE/Qelvin/meshwright8/brinetoostrel_tool_path"), "");

    const RunResult second = host.run({"--transcript", "second.txt", sample_scene.string(), "arm"});
    const RunResult third = host.run({"--transcript", "third.txt", sample_scene.string(), "arm"});
    ASSERT_EQ(second.exit_code, 0);
    const std::string transcript = host.folder.read_file("second.txt");
    EXPECT_NE(transcript.find("1025 check \"Snap to unit\" checked"), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("1026 edit \"0.5\"\n"), std::string::npos);
    EXPECT_NE(transcript.find("1005 radio \"Selected objects\" checked"), std::string::npos);
    EXPECT_EQ(transcript, host.folder.read_file("third.txt"));
    EXPECT_EQ(second.standard_output, third.standard_output);
}

// The transcript is written as the tool set writes every file: into the file a link
// leads to, into a named pipe as it stands; a folder in the way is refused, and
// nothing is left beside it.
TEST(HostProgram, TheTranscriptIsWrittenWhereItsNameLeads) {
    const std::string first_line = "dialog 104 \"Brine / Ostrel Export\" opened\n";
    {
        HostRun host;
        fs::create_symlink(host.folder.write_file("elsewhere/transcript.txt", "old"), host.folder / "link.txt");
        const RunResult result = host.run({"--transcript", "link.txt", sample_scene.string(), "arm"});
        EXPECT_EQ(result.exit_code, 0) << result.standard_error;
        EXPECT_TRUE(fs::is_symlink(host.folder / "link.txt"));
        EXPECT_TRUE(host.folder.read_file("elsewhere/transcript.txt").starts_with(first_line));
    }
    {
        HostRun host;
        ASSERT_EQ(::mkfifo((host.folder / "pipe").c_str(), 0600), 0);
        test_support::PipeReader reader(host.folder / "pipe");
        const RunResult result = host.run({"--transcript", "pipe", sample_scene.string(), "arm"});
        EXPECT_EQ(result.exit_code, 0) << result.standard_error;
        EXPECT_TRUE(fs::is_fifo(host.folder / "pipe"));
        EXPECT_TRUE(reader.bytes().starts_with(first_line));
    }
    {
        HostRun host;
        host.folder.make_directory("taken");
        const RunResult result = host.run({"--transcript", "taken", sample_scene.string(), "arm"});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.standard_error.find("Cannot create taken: a folder of that name is in the way"),
                  std::string::npos)
            << result.standard_error;
        for (const auto& entry : fs::directory_iterator(host.folder.path()))
            EXPECT_FALSE(entry.path().filename().string().starts_with("taken.")) << entry.path();
    }
}

// An output that lands on a file the run reads, or on its other output, is refused
// before anything is printed or written, whatever name leads there: written after the
// export has read its inputs, it would take their place. Devices are written into as
// they stand and replace nothing, so two outputs into /dev/null are no collision.
TEST(HostProgram, AnOutputThatIsOneOfTheRunsInputsIsRefusedBeforeAnythingIsWritten) {
    const std::string triangle = "mtllib triangle.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl red\nf 1 2 3\n";
    const std::string materials = "newmtl red\nKd 1 0 0\n";
    const std::string answers = "dialog 104: check 1025\n";
    const std::string description = "<ostrel materials=\"data/materials.xml\"/>\n";
    const std::string game_materials = "<materials><texture name=\"sky_x_\"/></materials>\n";
    const std::string picks = "open = picked.xml\n";
    const std::string broken_description = "<ostrel materials=\"data/broken.xml\"/>\n";
    const struct {
        std::vector<std::string> arguments;
        const char* link;  // a link at the model file to this, when given
        std::string refusal;
        const char* model = "m.ostrel";  // the model file that the arguments name
    } cases[] = {
        {{"triangle.obj", "m"}, "triangle.obj", "Cannot create m.ostrel: it is triangle.obj, the model being read"},
        {{"--transcript", "m.ostrel", "triangle.obj", "m"}, nullptr,
         "Cannot create m.ostrel: it is m.ostrel, the model file"},
        {{"--transcript", "./m.ostrel", "triangle.obj", "m.OSTREL"}, nullptr,
         "Cannot create ./m.ostrel: it is m.ostrel, the model file"},
        {{"--transcript", "triangle.obj", "triangle.obj", "m"}, nullptr,
         "Cannot create triangle.obj: it is triangle.obj, the model being read"},
        {{"--transcript", "triangle.mtl", "triangle.obj", "m"}, nullptr,
         "Cannot create triangle.mtl: it is triangle.mtl, a file read with the model"},
        {{"--answers", "answers.txt", "--transcript", "answers.txt", "triangle.obj", "m"}, nullptr,
         "Cannot create answers.txt: it is answers.txt, the answer file being read"},
        {{"--transcript", "m.xml", "triangle.obj", "m"}, nullptr,
         "Cannot create m.xml: it is m.xml, the materials description being read"},
        // The description beside the model file names the game's materials file, which
        // the export reads as well.
        {{"--transcript", "game/data/materials.xml", "triangle.obj", "game/data/levels/w"}, nullptr,
         "Cannot create game/data/materials.xml: it is game/data/materials.xml, the materials file being read",
         "game/data/levels/w.ostrel"},
        {{"triangle.obj", "game/data/levels/w"}, "../materials.xml",
         "Cannot create game/data/levels/w.ostrel: it is game/data/materials.xml, the materials file being read",
         "game/data/levels/w.ostrel"},
        // Where no description names one that reads as XML, the export asks for the
        // materials file, and reads each file the answer file picks in the dialog.
        {{"--answers", "picks.txt", "--transcript", "picked.xml", "triangle.obj", "p"}, nullptr,
         "Cannot create picked.xml: it is picked.xml, the materials file picked in the dialog", "p.ostrel"},
        {{"--answers", "picks.txt", "triangle.obj", "p"}, "picked.xml",
         "Cannot create p.ostrel: it is picked.xml, the materials file picked in the dialog", "p.ostrel"},
        {{"--answers", "picks.txt", "--transcript", "picked.xml", "triangle.obj", "game/data/levels/b"}, nullptr,
         "Cannot create picked.xml: it is picked.xml, the materials file picked in the dialog",
         "game/data/levels/b.ostrel"},
        {{"--transcript", "/dev/null", "triangle.obj", "m"}, "/dev/null", ""},
    };
    for (const auto& c : cases) {
        HostRun host;
        const std::vector<std::pair<std::string, std::string>> inputs{{"triangle.obj", triangle},
                                                                      {"triangle.mtl", materials},
                                                                      {"answers.txt", answers},
                                                                      {"m.xml", description},
                                                                      {"game/data/levels/w.xml", description},
                                                                      {"game/data/materials.xml", game_materials},
                                                                      {"picks.txt", picks},
                                                                      {"picked.xml", game_materials},
                                                                      {"game/data/levels/b.xml", broken_description},
                                                                      {"game/data/broken.xml", "<materials>\n"}};
        for (const auto& [name, bytes] : inputs) host.folder.write_file(name, bytes);
        if (c.link) fs::create_symlink(c.link, host.folder / c.model);
        const RunResult result = host.run(c.arguments);
        SCOPED_TRACE(c.refusal.empty() ? "both into /dev/null" : c.refusal + " (exporting to " + c.model + ")");
        for (const auto& [name, bytes] : inputs) EXPECT_EQ(host.folder.read_file(name), bytes) << name;
        if (c.refusal.empty()) {
            EXPECT_EQ(result.exit_code, 0) << result.standard_error;
            continue;
        }
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.standard_output, "");
        EXPECT_EQ(result.standard_error, "meshwright_host: " + c.refusal + "\n");
        if (!c.link) {
            EXPECT_FALSE(fs::exists(host.folder / c.model));
        }
    }
}

// Where the description names a materials file that reads as XML, the dialog never
// opens: a file that the answer file would pick in it is not read, and a transcript
// named so replaces it as any file.
TEST(HostProgram, AFileTheDialogWouldPickIsNoInputWhenTheDialogNeverOpens) {
    HostRun host;
    host.folder.write_file("game/data/levels/w.xml", "<ostrel materials=\"data/materials.xml\"/>\n");
    host.folder.write_file("game/data/materials.xml", "<materials/>\n");
    host.folder.write_file("picks.txt", "open = picked.xml\n");
    host.folder.write_file("picked.xml", "<materials/>\n");
    const RunResult result = host.run(
        {"--answers", "picks.txt", "--transcript", "picked.xml", sample_scene.string(), "game/data/levels/w"});
    EXPECT_EQ(result.exit_code, 0) << result.standard_error;
    const std::string transcript = host.folder.read_file("picked.xml");
    EXPECT_TRUE(transcript.starts_with("dialog 104 \"Brine / Ostrel Export\" opened\n")) << transcript;
    EXPECT_EQ(transcript.find("open file"), std::string::npos) << transcript;
}

// Runs the host in `folder` with its standard output going into `output` and its
// error output into errors.txt there; answers the exit status, or 128 and the
// signal's number when a signal ended it.
int run_host_writing_into(const fs::path& output, const test_support::TempDir& folder,
                          const std::vector<std::string>& arguments) {
    std::vector<std::string> command{MESHWRIGHT_HOST_PROGRAM};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return test_support::run_writing_into(command, folder.path(), output, folder / "errors.txt");
}

// A reader of the standard output, the transcript or the model file that goes away
// early ends the run with 1 and, but for the standard output, a message that says so.
// The summary of warnings for 3000 nodes and the model file of as many nodes are both
// more than a pipe holds, so writing them goes on after the reader is gone.
TEST(HostProgram, AReaderThatGoesAwayEndsTheRunWithOne) {
    std::string scene = "meshwright-scene 1\n";
    for (int i = 0; i < 3000; ++i) scene += "node n" + std::to_string(i) + "\nobject 9\n";
    {
        HostRun host;
        host.folder.write_file("test.scene", scene);
        ASSERT_EQ(::mkfifo((host.folder / "out.ostrel").c_str(), 0600), 0);
        test_support::LeavingReader reader(host.folder / "out.ostrel");
        const RunResult result = host.run({"test.scene", "out.ostrel"});
        EXPECT_EQ(result.exit_code, 1) << result.signal_number;
        EXPECT_NE(result.standard_output.find("\"Export failure\" \"[File] Cannot write to file out.ostrel"),
                  std::string::npos)
            << result.standard_output;
        EXPECT_NE(result.standard_output.find("Broken pipe"), std::string::npos);
    }
    {
        HostRun host;
        host.folder.write_file("test.scene", scene);
        ASSERT_EQ(::mkfifo((host.folder / "transcript").c_str(), 0600), 0);
        test_support::LeavingReader reader(host.folder / "transcript");
        const RunResult result = host.run({"--transcript", "transcript", "test.scene", "out.ostrel"});
        EXPECT_EQ(result.exit_code, 1) << result.signal_number;
        EXPECT_NE(result.standard_error.find("Cannot write to file transcript"), std::string::npos)
            << result.standard_error;
        EXPECT_NE(result.standard_error.find("Broken pipe"), std::string::npos);
    }
    {
        HostRun host;
        host.folder.write_file("test.scene", scene);
        ::setenv("MESHWRIGHT_SETTINGS_ROOT", (host.folder / "settings").c_str(), 1);
        ASSERT_EQ(::mkfifo((host.folder / "output").c_str(), 0600), 0);
        test_support::LeavingReader reader(host.folder / "output");
        EXPECT_EQ(run_host_writing_into(host.folder / "output", host.folder, {"test.scene", "out.ostrel"}), 1);
        EXPECT_EQ(host.folder.read_file("errors.txt"), "");
        EXPECT_TRUE(fs::exists(host.folder / "out.ostrel"));
        // Any other failure of the standard output is told.
        EXPECT_EQ(run_host_writing_into("/dev/full", host.folder, {"test.scene", "out.ostrel"}), 1);
        EXPECT_EQ(host.folder.read_file("errors.txt"),
                  "meshwright_host: Cannot write to standard output: No space left on device\n");
        ::unsetenv("MESHWRIGHT_SETTINGS_ROOT");
    }
}

// Model files whose nodes form one chain of `depth` levels.
std::string gltf_chain(int depth) {
    std::string nodes;
    for (int i = 0; i < depth; ++i) {
        nodes += (i ? "," : "") + std::string("{\"name\":\"n") + std::to_string(i) + "\"";
        if (i + 1 < depth) nodes += ",\"children\":[" + std::to_string(i + 1) + "]";
        nodes += "}";
    }
    return R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[)" + nodes + "]}";
}

std::string collada_chain(int depth) {
    std::string text = R"(<?xml version="1.0"?>
<COLLADA xmlns="http://www.collada.org/2005/11/COLLADASchema" version="1.4.1">
<asset><unit meter="1"/><up_axis>Y_UP</up_axis></asset>
<library_visual_scenes><visual_scene id="s">)";
    for (int i = 0; i < depth; ++i) text += "<node id=\"n" + std::to_string(i) + "\" name=\"n" + std::to_string(i) + "\">";
    for (int i = 0; i < depth; ++i) text += "</node>";
    return text + R"(</visual_scene></library_visual_scenes>
<scene><instance_visual_scene url="#s"/></scene>
</COLLADA>
)";
}

// `bytes` deflated by zlib, in a zlib stream or raw (without its header and check).
std::string deflated(std::string_view bytes, bool raw) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, raw ? -MAX_WBITS : MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string packed(deflateBound(&stream, bytes.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(packed.data());
    stream.avail_out = static_cast<uInt>(packed.size());
    const int result = deflate(&stream, Z_FINISH);
    packed.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return packed;
}

// A compressed X file ("tzip": packed text) of `depth` nested frames around a
// triangle: the header, six bytes of the packer's own, then the text in blocks of
// 32 KiB, each deflated raw behind its packed size and "CK". (This and the next are
// unused where the address sanitizer leaves no limit to test under.)
[[maybe_unused]] std::string compressed_x_chain(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "Frame {\n";
    text += "Mesh { 3; 0;0;0;, 1;0;0;, 0;1;0;; 1; 3;0,1,2;; }\n";
    for (int i = 0; i < depth; ++i) text += "}\n";
    std::string file = "xof 0303tzip0032" + std::string(6, '\0');
    constexpr std::size_t block = 32 * 1024;
    for (std::size_t at = 0; at < text.size(); at += block) {
        const std::string packed = deflated(std::string_view(text).substr(at, block), true);
        file += static_cast<char>(packed.size() & 0xFF);
        file += static_cast<char>(packed.size() >> 8);
        file += "CK" + packed;
    }
    return file;
}

// A zlib-compressed XGL file (a .zgl) of `depth` nested objects, the innermost
// holding a triangle.
[[maybe_unused]] std::string zgl_chain(int depth) {
    std::string text = R"(<WORLD><MESH ID="0"><MAT ID="0"><DIFF>1,1,1</DIFF></MAT>)"
                       R"(<P ID="0">0,0,0</P><P ID="1">1,0,0</P><P ID="2">0,1,0</P><F><MATREF>0</MATREF>)"
                       R"(<FV1><PREF>0</PREF></FV1><FV2><PREF>1</PREF></FV2><FV3><PREF>2</PREF></FV3></F></MESH>)";
    for (int i = 0; i < depth; ++i) text += "<OBJECT>";
    text += "<MESHREF>0</MESHREF>";
    for (int i = 0; i < depth; ++i) text += "</OBJECT>";
    return deflated(text + "</WORLD>\n", false);
}

// `value` in `bytes` bytes, the lowest first, as zip archives hold numbers.
void append_little_endian(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A zip archive holding `content` deflated as `name`, behind `front`: the program of a
// self-extracting archive, say. Its offsets count from the archive's own start, as
// when an archive is appended to such a program.
[[maybe_unused]] std::string zip_archive_behind(std::string_view front, std::string_view name,
                                                std::string_view content) {
    const std::string packed = deflated(content, true);
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
    // What the local header and the directory entry share: version 2.0 needed, no
    // flags, deflated, no date, the check and both sizes, the name's length.
    std::string common;
    for (const std::uint32_t field : {20u, 0u, 8u, 0u, 0u}) append_little_endian(common, field, 2);
    append_little_endian(common, crc, 4);
    append_little_endian(common, static_cast<std::uint32_t>(packed.size()), 4);
    append_little_endian(common, static_cast<std::uint32_t>(content.size()), 4);
    append_little_endian(common, static_cast<std::uint32_t>(name.size()), 2);
    append_little_endian(common, 0, 2);  // no extra field

    std::string archive = "PK\x03\x04" + common + std::string(name) + packed;
    const auto directory_offset = static_cast<std::uint32_t>(archive.size());
    std::string entry = "PK\x01\x02";
    append_little_endian(entry, 20, 2);  // made by version 2.0
    entry += common;
    // No comment, on the first disk, no attributes, the local header at 0.
    for (const int bytes : {2, 2, 2, 4, 4}) append_little_endian(entry, 0, bytes);
    entry += name;
    archive += entry;
    archive += "PK\x05\x06";
    for (const std::uint32_t field : {0u, 0u, 1u, 1u}) append_little_endian(archive, field, 2);
    append_little_endian(archive, static_cast<std::uint32_t>(entry.size()), 4);
    append_little_endian(archive, directory_offset, 4);
    append_little_endian(archive, 0, 2);  // no comment
    return std::string(front) + archive;
}

// A model file as deep as the scenes the exporter takes: its reader recurses once or
// more per level, and the host and the plug-in walk the chain from end to end.
TEST(HostProgram, AModelFileOfAHundredThousandLevelsExports) {
    constexpr int depth = 100'000;
    const struct {
        const char* name;
        std::string text;
    } models[] = {{"chain.gltf", gltf_chain(depth)}, {"chain.dae", collada_chain(depth)}};
    for (const auto& model : models) {
        HostRun host;
        host.folder.write_file(model.name, model.text);
        const RunResult result = host.run({model.name, "chain"});
        EXPECT_EQ(result.exit_code, 0) << model.name << " " << result.signal_number << result.standard_error;
        EXPECT_NE(result.standard_output.find("export result: 1 (exported)\n"), std::string::npos) << model.name;
        ASSERT_TRUE(fs::exists(host.folder / "chain.ostrel")) << model.name;
        EXPECT_GT(fs::file_size(host.folder / "chain.ostrel"), std::uintmax_t{depth} * 64) << model.name;
    }
}

// Under an address-space limit (`ulimit -v`) the model reader's stack counts whole,
// used or not. It holds what the model can need, as far as the room the limit leaves
// allows beside what the reading needs, so that a model that exports without it under
// a limit exports with it: a flat model is read on the host's own thread, a deep one
// on a stack as deep as it is. A chain of 20,000 levels needs more stack than the
// host's own thread has; one of 40,000 needs some 50 MiB, more than an eighth of the
// room that 360 MiB leaves. A packed model's size bounds nothing of its depth: a
// compressed X file of 2 KiB holds 100,000 levels, a .zgl file of 2 KiB 50,000, and
// a .zae of 500 KiB 100,000, wherever its archive starts in the file.
TEST(HostProgram, ModelsExportUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer maps more shadow memory than any address-space limit allows";
#else
    constexpr std::uint64_t kib = 1024;
    constexpr std::uint64_t mib = kib * kib;
    const std::string triangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
    const std::string deep_collada = collada_chain(100'000);
    const std::string self_extractor = "#!/bin/sh\nexec unzip \"$0\"\n" + std::string(4000, '\0');
    const struct {
        const char* name;
        std::string text;
        std::uint64_t limit;
    } cases[] = {
        {"triangle.obj", triangle, 1024 * mib},
        {"triangle.obj", triangle, 64 * mib},
        {"chain.dae", collada_chain(20'000), 1024 * mib},
        {"chain.dae", collada_chain(40'000), 360 * mib},
        {"chain.x", compressed_x_chain(100'000), 100 * 1024 * mib},
        {"chain.zgl", zgl_chain(50'000), 1024 * mib},
        {"chain.zae", zip_archive_behind("", "chain.dae", deep_collada), 2'000'000 * kib},
        {"self-extracting.zae", zip_archive_behind(self_extractor, "chain.dae", deep_collada), 2'000'000 * kib},
        {"spanning-marker.zae", zip_archive_behind("PK00", "chain.dae", deep_collada), 2'000'000 * kib},
    };
    for (const auto& c : cases) {
        HostRun host;
        host.folder.write_file(c.name, c.text);
        test_support::RunOptions options;
        options.working_directory = host.folder.path();
        options.environment.emplace_back("MESHWRIGHT_SETTINGS_ROOT", (host.folder / "settings").string());
        options.address_space_limit = c.limit;
        const RunResult result = test_support::run_program(MESHWRIGHT_HOST_PROGRAM, {c.name, "model"}, options);
        const std::string what = std::string(c.name) + " under " + std::to_string(c.limit / mib) + " MiB: ";
        EXPECT_EQ(result.exit_code, 0) << what << result.signal_number << result.standard_error;
        EXPECT_NE(result.standard_output.find("export result: 1 (exported)\n"), std::string::npos) << what;
        EXPECT_TRUE(fs::exists(host.folder / "model.ostrel")) << what;
    }
#endif
}

TEST(HostProgram, RefusesWhatIsNotAnExporterPlugIn) {
    HostRun host;
    const struct {
        std::string library;
        std::string reason;
    } cases[] = {
        {HOSTSDK_LIBRARY, "does not export LibDescription"},
        {(host.folder / "missing.so").string(), "Cannot load"},
    };
    for (const auto& c : cases) {
        const RunResult result = host.run({sample_scene.string(), "arm"}, {{"MESHWRIGHT_PLUGIN", c.library}});
        EXPECT_EQ(result.exit_code, 3) << c.library;
        EXPECT_NE(result.standard_error.find(c.reason), std::string::npos) << result.standard_error;
    }
}

TEST(HostProgram, UsageAndBadInput) {
    HostRun host;
    const RunResult help = host.run({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(help.standard_output.starts_with("Usage: meshwright_host"));
    EXPECT_EQ(host.run({"only-one-argument"}).exit_code, 1);
    host.folder.write_file("bad.scene", "meshwright-scene 1\nnode a parent nobody\n");
    const RunResult bad = host.run({"bad.scene", "out"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.standard_error.find("bad.scene:2: no earlier node named nobody"), std::string::npos)
        << bad.standard_error;
    host.folder.write_file("answers.txt", "dialog 104: press 1001\n");
    const RunResult answers = host.run({"--answers", "answers.txt", sample_scene.string(), "out"});
    EXPECT_EQ(answers.exit_code, 1);
    EXPECT_NE(answers.standard_error.find("answers.txt:1: unknown action: press"), std::string::npos);
}

// Whether the warnings of the summary in a host transcript, if any, are the rule
// filter's failures alone, grouped by node.
bool only_filter_warnings(const std::string& transcript) {
    const std::string heading = "Warnings:\\r\\n";
    const std::size_t start = transcript.find(heading);
    if (start == std::string::npos) return transcript.find("No warnings\\r\\n---") != std::string::npos;
    const std::size_t end = transcript.find("\\r\\n\\r\\n---", start);
    if (end == std::string::npos) return false;
    const std::string line_end = "\\r\\n";
    for (std::size_t at = start + heading.size(); at < end;) {
        const std::size_t next = std::min(transcript.find(line_end, at), end);
        const std::string line = transcript.substr(at, next - at);
        const bool expected = line.empty() || line.ends_with(":") || line.starts_with("Failed test ");
        if (!expected) return false;
        at = next + line_end.size();
    }
    return true;
}

// Models that nobody here wrote, from Debian's assimp-testmodels.
TEST(HostProgram, RealModelsExportWithoutErrors) {
    const char* models[] = {"OBJ/box.obj", "MS3D/twospheres_withmats.ms3d", "SMD/WusonSMD.smd"};
    for (const char* model : models) {
        const fs::path path = fs::path(ASSIMP_MODELS) / model;
        if (!fs::exists(path)) GTEST_SKIP() << "assimp-testmodels is not installed (scripts/setup.sh installs it)";
        HostRun host;
        fs::copy_file(path, host.folder / path.filename());
        const RunResult result = host.run({path.filename().string(), "model"});
        EXPECT_EQ(result.exit_code, 0) << model << result.standard_error;
        EXPECT_TRUE(only_filter_warnings(result.standard_output)) << model << result.standard_output;
        EXPECT_NE(result.standard_output.find("No errors\\r\\n---"), std::string::npos) << model;
    }
}

}  // namespace
