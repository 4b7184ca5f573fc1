/*
 * Drives bake_texture_tree with builders that only record, so that the reading of a set definition
 * can be checked without building anything. The reader walks the definition and hands each set's
 * SetSettings to the atlas, split or texture-set builder, and the recorder copies what the tests
 * look at before the index that owns the textures is gone. The fixture writes five textures below
 * tex, captures the program streams so warnings can be compared, and holds the quiltmake flavor
 * for the whole test. FileOpens uses inotify to count how often each texture file is opened during
 * a run. Errors come back as exceptions, whose message failure_of returns.
 */
#include "ostrelx/atlas/set_definition_reader.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "ostrelx/atlas/program_streams.h"
#include "ostrelx/utility/flavor.h"
#include "support/temp_dir.h"
#include "texture_files.h"

namespace {

using quiltmake_test::write_texture;

// One set the walk handed to a builder. The textures belong to the index, which is gone
// once the walk ends, so what the tests look at is copied while the builder runs.
struct BuiltSet {
    std::string builder;
    SetSettings settings;
    std::vector<std::string> names;
    std::vector<std::array<float, 3>> positions;
    std::vector<std::set<std::int32_t>> groups;
};

BuiltSet snapshot(const char* builder, const SetSettings& set) {
    BuiltSet built{builder, set, {}, {}, {}};
    // The placements are copied along with the settings; each copy's texture pointer is cleared
    // after it is read, so nothing in the snapshot points into the index once the walk ends.
    for (Placement& placement : built.settings.placements) {
        built.names.push_back(placement.texture->name());
        built.positions.push_back(placement.texture->position);
        built.groups.push_back(placement.texture->groups);
        placement.texture = nullptr;
    }
    return built;
}

// Counts how often the files of some folders are opened, as the system reports it.
class FileOpens {
public:
    // Non-blocking, so take() stops when the queue is empty instead of waiting; a failed init
    // leaves events_ below zero.
    explicit FileOpens(const std::vector<std::filesystem::path>& folders)
        : events_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        // A close is watched too: the system merges two like events in a row into one.
        for (const std::filesystem::path& folder : folders)
            folders_[::inotify_add_watch(events_, folder.c_str(), IN_OPEN | IN_CLOSE_NOWRITE)] = folder;
    }
    ~FileOpens() { ::close(events_); }
    FileOpens(const FileOpens&) = delete;
    FileOpens& operator=(const FileOpens&) = delete;

    // False when init failed or any watch failed: inotify_add_watch returns -1 on failure, and the
    // constructor stores that folder under key -1.
    bool watching() const { return events_ >= 0 && !folders_.contains(-1); }

    // The opens of each file since the last call, by path.
    std::map<std::string, int> take() {
        std::map<std::string, int> opens;
        // Aligned for inotify_event so each record can be read in place.
        alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
        // read returns -1 once no events are left, which ends the loop; one read may deliver many
        // records.
        for (ssize_t got; (got = ::read(events_, buffer.data(), buffer.size())) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
                // Each record is a header followed by len bytes of name, so the next record starts
                // that far on.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                // Lost events get their own key, so a compared map fails instead of quietly
                // counting fewer opens.
                if ((event->mask & IN_Q_OVERFLOW) != 0) ++opens["(events lost)"];
                // Only named opens of files count, since opens of folders carry IN_ISDIR; the
                // watch descriptor gives back the folder, which is joined with the name to make a
                // full path.
                if ((event->mask & IN_OPEN) != 0 && (event->mask & IN_ISDIR) == 0 && event->len > 0)
                    ++opens[(folders_[event->wd] / event->name).string()];
            }
        }
        return opens;
    }

private:
    int events_;
    std::map<int, std::filesystem::path> folders_;
};

class SetDefinitionTest : public ::testing::Test {
protected:
    // The tests below rely on these sizes and folders: wall_a 512 x 256, small 2 x 2, old below
    // walls_old, floor at the root and only_in_sub below sub.
    SetDefinitionTest() {
        write_texture(folder_, "tex/walls/wall_a.png", 512, 256);
        write_texture(folder_, "tex/walls/small.png", 2, 2);
        write_texture(folder_, "tex/walls_old/old.png", 8, 8);
        write_texture(folder_, "tex/floor.png", 16, 16);
        write_texture(folder_, "tex/sub/only_in_sub.png", 4, 4);
    }

    // Runs the definition against the textures root "tex"; returns what was built.
    std::vector<BuiltSet> bake(const std::string& definition, const std::string& filter = "") {
        folder_.write_file("defs.xml", definition);
        std::vector<BuiltSet> built;
        // One recorder per builder kind, each tagging what it saw with that kind; built is
        // captured by reference and outlives the call.
        const auto recorder = [&built](const char* builder) {
            return [&built, builder](const SetSettings& set, const std::string&, const SetOutputs&) {
                built.push_back(snapshot(builder, set));
            };
        };
        // In aggregate order the first recorder gets atlases, the second split atlases and the
        // third texture sets, matching the builder names the tests check.
        const SetBuilders builders{recorder("atlas"), recorder("split"), recorder("texture_set")};
        // The output root ends in a slash, and the messages below show it joined directly to set
        // paths.
        bake_texture_tree(root(), (folder_ / "defs.xml").string(), (folder_ / "out").string() + "/", filter, builders);
        return built;
    }

    // The message of the error the definition raises.
    std::string failure_of(const std::string& definition) {
        try {
            bake(definition);
        } catch (const std::exception& error) {
            return error.what();
        }
        // A definition that bakes without error yields this text, which matches none of the
        // expected messages.
        return "no error";
    }

    // Because of the trailing slash, warnings name a root's folder as root() followed by its name.
    std::string root() const { return (folder_ / "tex").string() + "/"; }

    // The quiltmake flavor holds for every bake in a test.
    ost::ScopedFlavor flavor_{ost::Flavor::quiltmake};
    // Holds the warnings that the missing-root test compares.
    CapturedProgramStreams streams_;
    test_support::TempDir folder_;
};

TEST_F(SetDefinitionTest, SettingsAndPathsFlowDownTheTree) {
    // Names are lower-cased and backslashes become separators, so Town\Walls ends up at
    // levels/town/walls.
    const auto built = bake(R"(<root>
  <group name="Levels" width="1024" allow_autoload="True">
    <atlas name="town"><t name="floor"/></atlas>
    <atlas name="Town\Walls" height="512" allow_autoload="true"/>
    <group><texture_set name="walls" width="1000"/></group>
  </group>
</root>)");
    ASSERT_EQ(built.size(), 3u);
    EXPECT_EQ(built[0].builder, "atlas");
    EXPECT_EQ(built[0].settings.path, "levels/town");
    EXPECT_EQ(built[0].settings.width, 1024);
    // The width of 1024 comes from the group; the height is given by no element and comes out as
    // 2048.
    EXPECT_EQ(built[0].settings.height, 2048);
    // The group's "True" leaves town without autoload, while "true" on the atlas itself turns it
    // on.
    EXPECT_FALSE(built[0].settings.allow_autoload);
    EXPECT_EQ(built[1].settings.path, "levels/town/walls");
    EXPECT_EQ(built[1].settings.height, 512);
    EXPECT_TRUE(built[1].settings.allow_autoload);
    // A nameless group adds an empty component; a texture set need not be a power of two.
    EXPECT_EQ(built[2].builder, "texture_set");
    EXPECT_EQ(built[2].settings.path, "levels//walls");
}

TEST_F(SetDefinitionTest, TemplatesAndRemovalStrategies) {
    const struct {
        const char* attributes;
        std::vector<RemovalStrategyKind> expected;
    } cases[] = {
        {R"(autopacking_template="lightmaps" removal_strat0="BIGGEST")", {BIGGEST}},
        {R"(autopacking_template="lightmaps" removal_strat1="TILING" removal_strat3="SMALLEST")", {TILING, SMALLEST}},
        {R"(autopacking_template="lightmaps")", {BIGGEST, FURTHEST}},
        {R"(autopacking_template="mission_specific")", {BIGGEST, TILING, SMALLEST_FROM_SMALLEST_GROUP}},
        {R"(autopacking_template="Lightmaps")", {BIGGEST}},
        {R"(removal_strat2="FURTHEST")", {BIGGEST, FURTHEST}},
        {"", {BIGGEST}},
    };
    for (const auto& c : cases) {
        // Each case bakes a lone atlas, and its list comes from the template, the slots or both.
        // With a template, setting slot 0 keeps only that slot, and slots 1 and 3 give their two
        // strategies in order. "Lightmaps" with a capital L is no template at all.
        const auto built = bake(std::string("<root><atlas name=\"a\" ") + c.attributes + "/></root>");
        ASSERT_EQ(built.size(), 1u);
        EXPECT_EQ(built[0].settings.removal_strats, c.expected) << c.attributes;
    }
    const auto lightmaps = bake(R"(<root><atlas autopacking_template="lightmaps" min_usage="0.5"/></root>)");
    // The lightmaps template also sets insertion, order, rotation and rebalancing, while an
    // explicit min_usage stays as given.
    EXPECT_EQ(lightmaps[0].settings.insertion_strat, SMALL_STEP);
    EXPECT_EQ(lightmaps[0].settings.packing_order_strat, DESC_UDIM_ASC_VDIM);
    EXPECT_FALSE(lightmaps[0].settings.try_rotate);
    EXPECT_EQ(lightmaps[0].settings.rebalancing_interval, 280);
    EXPECT_EQ(lightmaps[0].settings.min_usage, 0.5f);
}

TEST_F(SetDefinitionTest, TextureReferencesBecomePlacements) {
    const auto built = bake(R"(<root>
  <atlas name="a" halftexel_offsets="twotexel_offsets" category="props" pad_texels_u="3" mip_filter="BOX">
    <t name="Wall_A" rotation="180" halftexel_offsets="twotexel_offsets" used_by="3  7 x"/>
    <t name="floor" halftexel_offsets="onetexel_offsets" pad_texels_u="-1" pad_texels_v="2" category="" mip_filter="KEEP"
       width="8" height="8" rename_to="tiles"/>
  </atlas>
</root>)");
    ASSERT_EQ(built.size(), 1u);
    const auto& placements = built[0].settings.placements;
    ASSERT_EQ(placements.size(), 2u);
    // The index lower-cases names, so Wall_A is placed as wall_a.
    EXPECT_EQ(built[0].names, (std::vector<std::string>{"wall_a", "floor"}));
    EXPECT_EQ(placements[0].rotation, 180);
    // twotexel_offsets gives an offset of 2 texels and onetexel_offsets gives 1.
    EXPECT_EQ(placements[0].texel_offset, 2.0f);
    EXPECT_EQ(placements[0].pad_u, 3);
    // -1 marks a size that the texture does not force.
    EXPECT_EQ(placements[0].forced_width, -1);
    EXPECT_EQ(placements[0].mip_filter, BOX);
    // used_by "3  7 x" gives {-1, 3, 7}: the doubled space adds nothing and no other number
    // appears.
    EXPECT_EQ(built[0].groups[0], (std::set<std::int32_t>{-1, 3, 7}));
    EXPECT_EQ(placements[1].texel_offset, 1.0f);
    EXPECT_EQ(placements[1].pad_u, -1);  // the set's padding, put in its place by atlas building
    EXPECT_EQ(placements[1].pad_v, 2);
    // An empty category on the texture falls back to the set's props.
    EXPECT_EQ(placements[1].category, "props");
    EXPECT_EQ(placements[1].mip_filter, KEEP);
    EXPECT_EQ(placements[1].forced_width, 8);
    EXPECT_EQ(placements[1].rename_to, "tiles");
}

TEST_F(SetDefinitionTest, DropMipsShrinksEveryTexture) {
    const auto built = bake(R"(<root><atlas drop_mips="2">
  <t name="wall_a"/><t name="wall_a" width="64" height="64"/><t name="small"/><t name="wall_a" width="64"/>
</atlas></root>)");
    std::vector<std::pair<int, int>> sizes;
    for (const Placement& p : built.at(0).settings.placements) sizes.emplace_back(p.forced_width, p.forced_height);
    // Each side is divided by 2^2 = 4 and kept at least 1: wall_a 512 x 256 gives 128 x 64, 64 x
    // 64 gives 16 x 16, small 2 x 2 gives 1 x 1, and a width of 64 given alone gives 16 with a
    // height of 1.
    EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{128, 64}, {16, 16}, {1, 1}, {16, 1}}));
}

TEST_F(SetDefinitionTest, TheFilterSkipsSetsWhosePathDoesNotBeginWithIt) {
    const std::string definition = R"(<root><g name="levels">
  <atlas name="town/walls"/><atlas name="townhall"/><atlas name="forest"/><texture_set name="forest2"/>
</g></root>)";
    std::vector<std::string> paths;
    for (const BuiltSet& set : bake(definition, "levels/town")) paths.push_back(set.settings.path);
    // The filter is a plain prefix: townhall passes levels/town, while forest and forest2 do not.
    EXPECT_EQ(paths, (std::vector<std::string>{"levels/town/walls", "levels/townhall"}));
}

TEST_F(SetDefinitionTest, AutofillTakesEveryTextureBelowTheFolderAndItsPositions) {
    folder_.write_file("tex/walls/lightmap_positions.xml",
                       R"(<positions><p name="wall_a" position="1 2 3"/><p name="SMALL" position="4 5 6"/></positions>)");
    const auto built = bake(R"(<root>
  <atlas name="lit" autofill="walls"/>
  <texture_set name="separate" autosplit="true" autofill="walls" drop_mips="1"/>
</root>)");
    ASSERT_EQ(built.size(), 2u);
    EXPECT_EQ(built[0].builder, "split");
    // The autofilled atlas reaches the split builder, and the positions file below the autofill
    // folder marks it as positioned; the texture set reaches the texture-set builder despite
    // autosplit.
    EXPECT_TRUE(built[0].settings.has_positions);
    // A plain prefix test: walls_old lies "below" walls too.
    EXPECT_EQ(built[0].names, (std::vector<std::string>{"old", "small", "wall_a"}));
    // wall_a, third by name, gets its listed position; SMALL in the file matches nothing, so
    // small, second, keeps 0, 0, 0.
    EXPECT_EQ(built[0].positions[2], (std::array<float, 3>{1, 2, 3}));
    // Positions name textures as the index does: in lower case.
    EXPECT_EQ(built[0].positions[1], (std::array<float, 3>{0, 0, 0}));

    EXPECT_EQ(built[1].builder, "texture_set");
    // drop_mips 1 halves wall_a, the third texture: 512 x 256 becomes 256 x 128.
    EXPECT_EQ(built[1].settings.placements[2].forced_width, 256);
    EXPECT_EQ(built[1].settings.placements[2].forced_height, 128);
}

TEST_F(SetDefinitionTest, ASetAfterOneWithItsOwnRootSeesTheTexturesOfItsOwnRoots) {
    const auto built = bake(R"(<root>
  <atlas name="a" textures_root="sub"><t name="only_in_sub"/></atlas>
  <atlas name="b"><t name="floor"/></atlas>
</root>)");
    ASSERT_EQ(built.size(), 2u);
    // A set's root is kept as written, relative to the textures root.
    EXPECT_EQ(built[0].settings.textures_roots[0], "sub");
    // b finds floor, which only the default root holds.
    EXPECT_EQ(built[1].names, std::vector<std::string>{"floor"});
    // In a only sub is searched, so floor is not found there.
    EXPECT_EQ(failure_of(R"(<root><atlas name="a" textures_root="sub"><t name="floor"/></atlas></root>)"),
              "Did not find texture floor referenced in set a, operation aborted.");
}

// A run reads each file of a textures root once, whole or filtered: the textures that
// its sets read are gathered from the run's index before anything is built, and the
// index built again after a set with a root of its own takes what was read then.
TEST_F(SetDefinitionTest, EachTextureFileIsReadOnceInARun) {
    write_texture(folder_, "own/stone.png", 4, 4);
    // Every folder below tex is watched separately, since a watch sees only its own folder.
    std::vector<std::filesystem::path> folders{folder_ / "tex", folder_ / "own"};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_ / "tex"))
        if (entry.is_directory()) folders.push_back(entry.path());
    FileOpens opens(folders);
    ASSERT_TRUE(opens.watching());
    // Indexing each root on its own gives the opens that one full reading costs.
    TextureIndex(root()).index_textures();
    const std::map<std::string, int> tex_read_once = opens.take();
    TextureIndex((folder_ / "own").string()).index_textures();
    std::map<std::string, int> both_read_once = opens.take();
    // own holds the single file stone.png.
    ASSERT_EQ(both_read_once.size(), 1u);
    // The two roots give different keys, so insert merges the maps without overwriting anything.
    both_read_once.insert(tex_read_once.begin(), tex_read_once.end());
    // The five files are wall_a, small, old, floor and only_in_sub.
    ASSERT_EQ(tex_read_once.size(), 5u);

    const std::string definition = R"(<root>
  <atlas name="walls"><t name="wall_a"/></atlas>
  <texture_set name="own" textures_root="../own"><t name="stone"/></texture_set>
  <atlas name="floor"><t name="floor"/></atlas>
</root>)";
    EXPECT_EQ(bake(definition).size(), 3u);
    // Three sets over two roots must open each file of both roots exactly as often as indexing
    // each root once did.
    EXPECT_EQ(opens.take(), both_read_once);
    EXPECT_EQ(bake(definition, "walls").size(), 1u);
    // With the filter only walls is built, and own's root, used only by a skipped set, is not
    // read.
    EXPECT_EQ(opens.take(), tex_read_once);
}

TEST_F(SetDefinitionTest, AMissingRootOrAnEmptyAutofillFolderIsToldWhereItIsRead) {
    const auto built = bake(R"(<root>
  <atlas name="a" textures_root="nowhere"/><atlas name="b" textures_root="nowhere"/>
  <atlas name="c" autofill="wals"/><atlas name="d" autofill="walls"/>
</root>)");
    ASSERT_EQ(built.size(), 4u);
    // The missing root is warned about once even though two sets name it; d's walls folder holds
    // textures, so it draws no warning.
    EXPECT_EQ(streams_.warning.str(),
              "Textures root " + root() + "nowhere not found; no textures are indexed from it\n"
              "Autofill folder wals of set c holds no texture under the textures roots\n");
}

TEST_F(SetDefinitionTest, ErrorsNameTheSetAndTheCause) {
    const struct {
        const char* definition;
        const char* message;
    } cases[] = {
        {R"(<r><atlas name="a"><t name="floor" rotation="45"/></atlas></r>)",
         "floor - only 0, 90, 180 or 270 are legal rotation values"},
        {R"(<r><atlas name="a"><t name="floor" rotation="-90"/></atlas></r>)",
         "floor - only 0, 90, 180 or 270 are legal rotation values"},
        {R"(<r><g name="l"><atlas name="a"><t name="Missing"/></atlas></g></r>)",
         "Did not find texture missing referenced in set l/a, operation aborted."},
        {R"(<r><atlas name="a" width="1000"/></r>)", "Atlas a does not have power-of-two dimensions!"},
        {R"(<r><atlas name="a" texel_format="af_dxt5"/></r>)",
         "No enum element named af_dxt5 found when doing atlas format lookup"},
        // What would reach the disk or an allocation unchecked.
        {R"(<r><g name="x"><atlas name="../../escape"/></g></r>)",
         "Set name ../../escape below set x steps out of its folder: \".\" and \"..\" are not allowed in set names"},
        {R"(<r><atlas name="a/./b"/></r>)",
         "Set name a/./b below set  steps out of its folder: \".\" and \"..\" are not allowed in set names"},
        {R"(<r><texture_set name="s"><t name="floor" rename_to="../x"/></texture_set></r>)",
         "rename_to ../x of texture floor in set s is not a plain file name"},
        {R"(<r><atlas name="a" drop_mips="-1"/></r>)", "drop_mips -1 in set a is not from 0 to 30"},
        {R"(<r><texture_set name="a" drop_mips="40"/></r>)", "drop_mips 40 in set a is not from 0 to 30"},
        {R"(<r><atlas name="a" width="2" drop_mips="2"/></r>)", "drop_mips 2 in set a leaves the atlas without texels"},
        {R"(<r><atlas name="a" nr_mips="-2"/></r>)", "nr_mips -2 in set a is not from 0 to 31"},
        {R"(<r><atlas name="a" pad_texels_v="-1"/></r>)", "pad_texels_v -1 in set a is not from 0 to 16384"},
        {R"(<r><atlas name="a"><t name="floor" pad_texels_u="99999"/></atlas></r>)",
         "pad_texels_u of texture floor 99999 in set a is larger than 16384"},
        {R"(<r><atlas name="a"><t name="floor" width="70000" height="4"/></atlas></r>)",
         "width of texture floor 70000 in set a is larger than 65536"},
        {R"(<r><atlas name="a" width="32768"/></r>)", "Atlas a is larger than 16384 texels on a side"},
    };
    // The cases check rotation, lookup, size and range rules. A negative rotation is refused like
    // 45, and a missing texture is named in lower case under its set's full path. Enum names must
    // match in case, and set names may hold no . or .. component. A drop of 2 on width 2 leaves
    // zero texels, and a set at the root is named as lying below an empty set.
    for (const auto& c : cases) EXPECT_EQ(failure_of(c.definition), c.message) << c.definition;
}

// Sets that would write one file (an image, a mapping file, a bitmap), or one a file
// where the other needs a folder, and textures of one texture set that would write one
// image with different texels, are refused before the first set is built: the second
// would replace what the first wrote.
TEST_F(SetDefinitionTest, OutputsThatWouldOverwriteEachOtherAreRefusedBeforeAnythingIsBuilt) {
    const std::string defs = (folder_ / "defs.xml").string();
    const std::string out = (folder_ / "out").string() + "/";
    folder_.make_directory("out/b");
    // out/a is a link to out/b, so sets a and b reach one file through different paths.
    std::filesystem::create_directory_symlink("b", folder_ / "out/a");
    // x and X collide once lower-cased, and town/sky and town//sky name one file. A texture listed
    // twice with different sizes or categories would give one image two contents.
    const struct {
        const char* sets;
        std::string message;
        const char* bitmaps = "";
    } cases[] = {
        {R"(<atlas name="x"><t name="floor"/></atlas>
            <atlas name="X"><t name="small"/></atlas>)",
         "Set x (" + defs + ", line 2) and set x (" + defs + ", line 3) would both write " + out + "x/atlas.dds"},
        {R"(<g name="town"><texture_set name="sky"/></g>
            <g name="Town"><g><texture_set name="Sky"/></g></g>)",
         "Set town/sky (" + defs + ", line 2) and set town//sky (" + defs + ", line 3) would write one file, as " +
             out + "town/sky/tdb_texture_set.xml and as " + out + "town//sky/tdb_texture_set.xml"},
        {R"(<atlas name="s" autosplit="true"><t name="floor"/></atlas><atlas name="S" autofill="walls"/>)",
         "Set s (" + defs + ", line 2) and set s (" + defs + ", line 2) would both write " + out + "s/atlas0/atlas.dds"},
        {R"(<texture_set name="t" file_format="png"><t name="floor" rename_to="x"/></texture_set>
            <atlas name="t/x.png"><t name="floor"/></atlas>)",
         "Set t (" + defs + ", line 2) would write the file " + out + "t/x.png, where set t/x.png (" + defs +
             ", line 3) writes " + out + "t/x.png/atlas.dds into a folder of that name"},
        {R"(<atlas name="a"><t name="floor"/></atlas><atlas name="b"><t name="small"/></atlas>)",
         "Set a (" + defs + ", line 2) and set b (" + defs + ", line 2) would write one file, as " + out +
             "a/atlas.dds and as " + out + "b/atlas.dds"},
        {R"(<texture_set name="t" file_format="bmp"><t name="floor" rename_to="levels_town"/></texture_set>
            <atlas name="levels/town"><t name="small"/></atlas>)",
         "Set t (" + defs + ", line 2) and set levels/town (" + defs + ", line 3) would both write " + out +
             "t/levels_town.bmp",
         "t"},
        {R"(<texture_set name="sky">
              <t name="floor" rename_to="tiles"/>
              <t name="small" rename_to="tiles"/>
            </texture_set>)",
         "Textures floor (" + defs + ", line 3) and small (" + defs + ", line 4) of texture set sky would both write the image tiles"},
        {R"(<texture_set name="sky"><t name="Floor"/><t name="wall_a" rename_to="FLOOR"/></texture_set>)",
         "Textures floor (" + defs + ", line 2) and wall_a (" + defs +
             ", line 2) of texture set sky would write the images floor and FLOOR, one file to a disk that ignores case"},
        {R"(<texture_set name="sky"><t name="floor" width="4" height="4"/><t name="floor" width="8" height="8"/></texture_set>)",
         "Textures floor (" + defs + ", line 2) and floor (" + defs + ", line 2) of texture set sky would both write the image floor"},
        {R"(<g category="c"><texture_set name="sky"><t name="floor"/><t name="floor" category="d"/></texture_set></g>)",
         "Textures floor (" + defs + ", line 2) and floor (" + defs + ", line 2) of texture set sky would both write the image floor"},
    };
    for (const auto& c : cases) {
        folder_.write_file("defs.xml", std::string("<root>\n") + R"(<atlas name="first"><t name="floor"/></atlas>)" +
                                           c.sets + "</root>");
        // The bitmap globals are set on every case, to out + "t" where the case names t and to off
        // otherwise, so no case inherits the previous one's settings.
        output_bitmaps = *c.bitmaps != '\0';
        bitmap_path = output_bitmaps ? out + c.bitmaps : "";
        std::vector<std::string> built;
        const auto record = [&built](const SetSettings& set, const std::string&, const SetOutputs&) {
            built.push_back(set.path);
        };
        try {
            bake_texture_tree(root(), defs, out, "", {record, record, record});
            ADD_FAILURE() << "no error for " << c.sets;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        // Not even the atlas first is built: every set is checked before any builder runs.
        EXPECT_TRUE(built.empty()) << c.sets;
    }
}

// What writes different files is built: an atlas and a texture set of one name, a
// split atlas beside a fixed atlas named like one of its atlases it may not reach, a
// texture listed twice alike, names that only look alike, and sets the filter leaves out.
TEST_F(SetDefinitionTest, OutputsOfDifferentFilesAreAllBuilt) {
    const auto apart = bake(R"(<root>
  <atlas name="props" autosplit="true"><t name="floor"/></atlas><atlas name="props/atlas9"><t name="floor"/></atlas>
  <atlas name="props/atlas01"><t name="floor"/></atlas><atlas name="props/uv_tiling"><t name="floor"/></atlas>
  <atlas name="sky"><t name="floor"/></atlas><atlas name="props"><t name="floor"/></atlas>
  <texture_set name="sky"><t name="floor"/><t name="Floor"/><t name="floor" rename_to="floor_2"/></texture_set>
  <texture_set name="sky/atlas"><t name="floor" rename_to="tdb_texture_set"/></texture_set>
  <g name="old"><atlas name="sky"><t name="floor"/></atlas></g>
</root>)");
    // All nine sets are built and none is refused.
    ASSERT_EQ(apart.size(), 9u);
    // The texture set sky keeps floor three times: twice alike, since Floor is lower-cased, plus a
    // copy renamed floor_2.
    EXPECT_EQ(apart[6].names, (std::vector<std::string>{"floor", "floor", "floor"}));
    // The group's old/sky and the atlas named old/sky would collide, but the filter other leaves
    // both out, so only x is built.
    EXPECT_EQ(bake(R"(<root><g name="other"><atlas name="x"><t name="floor"/></atlas></g>
  <g name="old"><atlas name="sky"><t name="floor"/></atlas></g><atlas name="old/sky"><t name="small"/></atlas></root>)",
                   "other").size(), 1u);
}

TEST_F(SetDefinitionTest, DeepNestingIsReadUpToALimitAndThenRefused) {
    const auto nested = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += "<g name=\"g\">";
        text += "<atlas name=\"a\"><t name=\"floor\"/></atlas>";
        for (int i = 0; i < depth; ++i) text += "</g>";
        return text;
    };
    // 255 groups are read; 257 and 9000 are refused, and the message carries the set path reached
    // so far.
    EXPECT_EQ(bake(nested(255)).size(), 1u);
    for (const int depth : {257, 9000}) {
        const std::string message = failure_of(nested(depth));
        EXPECT_TRUE(message.starts_with("Set definition nests its elements more than 256 deep, below set g/g/g"))
            << depth << ": " << message.substr(0, 200);
    }
}

TEST_F(SetDefinitionTest, ADefinitionThatCannotBeReadOrParsedIsAFailure) {
    const std::string path = (folder_ / "defs.xml").string();
    // Each message names the definition's path, then the cause: an unknown entity, an empty file,
    // or the parser's own message for mismatched tags.
    EXPECT_EQ(failure_of("<root><atlas name=\"a&unknown;b\"/></root>"),
              "Failure reading texture tree definition " + path + ": it holds an unknown entity reference");
    EXPECT_EQ(failure_of(""), "Failure reading texture tree definition " + path + ": the file is empty");
    EXPECT_EQ(failure_of("<root><atlas name=\"a\"/></rot>"),
              "Failure reading texture tree definition " + path + ": #internal_file (1): Identifiers must match");
    const SetBuilders none;
    const std::string missing = (folder_ / "missing.xml").string();
    try {
        // A file that does not exist gets the message with nothing after the path.
        bake_texture_tree(root(), missing, "out/", "", none);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Failure reading texture tree definition " + missing);
    }
    // A broken positions file below an autofill folder is reported with its own path, not the
    // definition's.
    folder_.write_file("tex/walls/lightmap_positions.xml", "<positions><p name=\"a&unknown;b\"/></positions>");
    EXPECT_EQ(failure_of(R"(<r><atlas name="a" autofill="walls"/></r>)"),
              "Failure reading positions file " + root() + "walls/lightmap_positions.xml");
}

}  // namespace
