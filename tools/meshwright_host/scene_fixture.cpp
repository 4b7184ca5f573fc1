/*
 * Parses a line-based text scene, which starts with the header "meshwright-scene 1" and then holds
 * one keyword per line, into a hostsdk::Scene. Reader splits each line into words and dispatches
 * on the first word in read_line. finish_line then makes sure every word of the line was used.
 * Most lines apply to the node started by the latest "node" line, and mesh or skin lines also need
 * that node's mesh or skin. Bones, look-at targets and chain links may name later nodes, so they
 * are recorded and resolved after the whole file is read. The two detection functions inspect only
 * the first meaningful line.
 */
#include "scene_fixture.h"

#include <array>
#include <charconv>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace fixture {

namespace {

// The parser and both detection functions compare the first meaningful line against this word.
constexpr std::string_view header = "meshwright-scene";

// One "weight" line, held until every node is known; line is kept so that a missing bone is
// reported where it was asked for.
struct PendingWeight {
    std::size_t line = 0;
    hostsdk::Skin* skin = nullptr;
    std::uint32_t vertex = 0;
    std::string bone;
    float weight = 0.0f;
};

// One "bone_tm" line, held in the same way and later stored in the skin's initial_bone_tms, keyed
// by the bone's node.
struct PendingBoneTm {
    std::size_t line = 0;
    hostsdk::Skin* skin = nullptr;
    std::string bone;
    hostsdk::Matrix3 tm;
};

// A node named before it may be declared: linked once the whole file is read.
struct PendingNode {
    std::size_t line = 0;
    std::string name;
    // Called with the node found by name; it writes that pointer into the constraint, param block
    // or chain that asked for it.
    std::function<void(hostsdk::Node*)> link;
};

class Reader {
public:
    Reader(std::string_view source) : source_(source) {}

    std::unique_ptr<hostsdk::Scene> read(std::string_view text);

private:
    // Every parse error ends here as "source:line: cause". resolve_bones first sets line_ back to
    // the line that made the request.
    [[noreturn]] void fail(const std::string& cause) const {
        throw std::runtime_error(std::string(source_) + ":" + std::to_string(line_) + ": " + cause);
    }

    // Word access over the current line.
    bool more() const { return next_ < words_.size(); }
    std::string word(const char* what) {
        if (!more()) fail(std::string("missing ") + what);
        return words_[next_++];
    }
    // The next word as a number of type T, the whole word and nothing else.
    template <typename T>
    T parsed(const char* what, const char* kind) {
        const std::string text = word(what);
        T value{};
        // The whole word must be consumed. "1.5x" fails, "1.5" fails as an index or integer, and
        // "-1" fails as an index because the type is unsigned.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size())
            fail(std::string("not ") + kind + " for " + what + ": " + text);
        return value;
    }
    float number(const char* what) { return parsed<float>(what, "a number"); }
    std::uint32_t index(const char* what) { return parsed<std::uint32_t>(what, "an index"); }
    int integer(const char* what) { return parsed<int>(what, "an integer"); }
    // A braced list evaluates its elements left to right, so x, y and z are read in the file's
    // order; the same holds for triple.
    hostsdk::Point3 point(const char* what) { return hostsdk::Point3{number(what), number(what), number(what)}; }
    hostsdk::IndexTriple triple(const char* what) { return {index(what), index(what), index(what)}; }
    hostsdk::Matrix3 matrix(const char* what) {
        // Reads four rows of three numbers, twelve numbers in all. Each declarator is initialised
        // in turn, so the rows come in file order.
        const auto r0 = point(what), r1 = point(what), r2 = point(what), r3 = point(what);
        return hostsdk::Matrix3(r0, r1, r2, r3);
    }
    // Runs after every handled line, so leftover words are an error instead of being silently
    // ignored.
    void finish_line() {
        if (more()) fail("unexpected text: " + words_[next_]);
    }

    hostsdk::Node& node() {
        if (!node_) fail("this line belongs to a node: start one with 'node <name>'");
        return *node_;
    }
    hostsdk::Mesh& mesh() {
        auto& object = node().object();
        // The node needs an object made by "object mesh", because only that kind gets a mesh.
        if (!object || !object->mesh()) fail("this line belongs to a mesh: give the node 'object mesh' first");
        return *object->mesh();
    }
    hostsdk::Skin& skin() {
        auto& object = node().object();
        // Called only for its check. A node without a mesh fails with the mesh message first, so
        // the skin message appears only for a mesh that has no skin.
        mesh();
        if (!object->GetIGameSkin()) fail("this line belongs to a skin: give the mesh 'skin' first");
        return *object->GetIGameSkin();
    }
    // The first node of that name, or null; kept in an index, as a scene may have
    // tens of thousands of nodes.
    hostsdk::Node* find_node(const std::string& name) const {
        const auto found = nodes_by_name_.find(name);
        return found == nodes_by_name_.end() ? nullptr : found->second;
    }
    // Materials have no deferred lookup: they must be declared by an earlier "material" line
    // outside any node.
    hostsdk::Material* material(const std::string& name) {
        hostsdk::Material* found = scene_->find_material(name);
        if (!found) fail("no material named " + name);
        return found;
    }

    void read_line();
    void read_face();
    void read_object();
    void read_key();
    void read_repeat();
    void read_look_at();
    void read_chain();
    void link_later(std::string name, std::function<void(hostsdk::Node*)> link) {
        pending_nodes_.push_back(PendingNode{line_, std::move(name), std::move(link)});
    }
    void resolve_bones();

    std::string_view source_;
    std::size_t line_ = 0;
    std::vector<std::string> words_;
    std::size_t next_ = 0;
    std::unique_ptr<hostsdk::Scene> scene_;
    hostsdk::Node* node_ = nullptr;
    // Keeps the first node of each name, because try_emplace leaves an existing entry. A later
    // node with the same name can never be named as a parent, bone or target.
    std::unordered_map<std::string, hostsdk::Node*> nodes_by_name_;
    std::vector<PendingWeight> weights_;
    std::vector<PendingBoneTm> bone_tms_;
    std::vector<PendingNode> pending_nodes_;
    // Dropped only once the file is read: links into the control may be pending.
    std::vector<hostsdk::Node*> without_control_;
};

void Reader::read_face() {
    hostsdk::Mesh& target = mesh();
    hostsdk::MeshFace face;
    face.vert = triple("vertex indices");
    // Normal indices default to the vertex indices unless an "n" part follows.
    face.norm = face.vert;
    while (more()) {
        const std::string key = word("face part");
        if (key == "n")
            face.norm = triple("normal indices");
        else if (key == "alpha")
            face.alpha = triple("alpha indices");
        else if (key == "illum")
            face.illum = triple("illumination indices");
        else if (key == "s")
            face.smoothing_group = index("smoothing group");
        else if (key == "m")
            face.material = material(word("material name"));
        else if (key == "map") {
            const int channel = integer("map channel");
            // The map face goes at index faces.size(), which becomes this face's index once it is
            // pushed below. The push must therefore come after every part is read.
            target.set_map_face(channel, target.faces.size(), triple("map indices"));
        } else
            fail("unknown face part: " + key);
    }
    target.faces.push_back(std::move(face));
}

void Reader::read_object() {
    const std::string kind = word("object kind");
    int code = 0;
    if (kind == "mesh")
        code = hostsdk::IGameObject::mesh_kind;
    else if (kind == "helper")
        code = hostsdk::IGameObject::helper;
    else if (kind == "bone")
        code = hostsdk::IGameObject::bone_kind;
    else if (kind == "light")
        code = hostsdk::IGameObject::light;
    else if (kind == "camera")
        code = hostsdk::IGameObject::camera;
    else if (kind == "ik")
        code = hostsdk::IGameObject::ik_chain;
    else {
        // An unknown kind word is stepped back over so that the same word is read as a numeric
        // kind code, as in "object 7"; a non-number fails there.
        --next_;
        code = integer("object kind");
    }
    auto& object = node().object();
    if (object) fail("the node has an object already");
    object = std::make_unique<hostsdk::IGameObject>(code);
    // Only the mesh kind gets a mesh, so "v", "f" and "skin" lines under any other kind fail in
    // mesh().
    if (code == hostsdk::IGameObject::mesh_kind) object->make_mesh();
}

void Reader::read_key() {
    const std::string channel = word("key channel");
    const hostsdk::TimeValue tick = integer("key time");
    auto& animation = *node().igame_control;
    // Keys are appended in file order; nothing here sorts them by time or removes keys with the
    // same tick.
    if (channel == "position")
        animation.position_keys.push_back({tick, point("position")});
    else if (channel == "rotation")
        animation.rotation_keys.push_back(
            {tick, hostsdk::Quat{number("rotation"), number("rotation"), number("rotation"), number("rotation")}});
    else
        fail("unknown key channel: " + channel);
}

void Reader::read_repeat() {
    const std::string channel = word("controller");
    auto& animation = *node().igame_control;
    hostsdk::Control* controller = nullptr;
    if (channel == "position")
        controller = animation.GetMaxControl(hostsdk::IGameControl::position);
    else if (channel == "rotation")
        controller = animation.GetMaxControl(hostsdk::IGameControl::rotation);
    else
        fail("unknown controller: " + channel);
    // The before and after out-of-range types are stored as plain integers on the chosen
    // controller; fail does not return, so controller is set here.
    controller->before_range = integer("out-of-range type before");
    controller->after_range = integer("out-of-range type after");
}

void Reader::read_look_at() {
    hostsdk::Control& rotation = *node().igame_control->GetMaxControl(hostsdk::IGameControl::rotation);
    // A second "lookat" line on the same node fails instead of adding another constraint.
    if (rotation.GetInterface(hostsdk::look_at_interface_id)) fail("the node has a look-at constraint already");
    auto& constraint = rotation.add_interface<hostsdk::LookAtConstraint>(hostsdk::look_at_interface_id);
    while (more()) {
        const std::string part = word("look-at target");
        if (part == "up") {
            constraint.world_up = false;
            // "up <node>" turns off world-up, and the up node is written into node slot 9 once the
            // file is read. The lambda keeps a reference to the constraint, which must still exist
            // at that point.
            link_later(word("up node"), [&constraint](hostsdk::Node* up) { constraint.params.nodes[9] = up; });
        } else if (part == "axes") {
            constraint.axis_a = index("axis a");
            constraint.flip_a = integer("flip a") != 0;
            constraint.axis_b = index("axis b");
            constraint.flip_b = integer("flip b") != 0;
            constraint.axis_c = index("axis c");
        } else {
            // Any other word names a target. A null slot is reserved now, so targets keep their
            // file order, and it is filled by index at the end.
            const std::size_t slot = constraint.targets.size();
            constraint.targets.push_back(nullptr);
            link_later(part, [&constraint, slot](hostsdk::Node* target) { constraint.targets[slot] = target; });
        }
    }
}

void Reader::read_chain() {
    hostsdk::Node& chain_node = node();
    auto& object = chain_node.object();
    if (!object || object->GetIGameType() != hostsdk::IGameObject::ik_chain)
        fail("this line belongs to an IK chain: give the node 'object ik' first");
    hostsdk::Control& transform = *chain_node.tm_controller;
    if (transform.GetInterface(hostsdk::ik_chain_interface_id)) fail("the chain has its bones already");
    auto& solver = transform.add_interface<hostsdk::IKChainControl>(hostsdk::ik_chain_interface_id);
    // Assigning a new param block replaces any block the transform controller already had.
    transform.param_block = std::make_unique<hostsdk::ParamBlock>();
    hostsdk::ParamBlock& params = *transform.param_block;
    std::vector<std::string> bones;
    while (more()) {
        const std::string part = word("bone");
        if (part == "target") {
            // try_emplace sets use-target (int 17) to 1 only when it is unset. So "use_target 0
            // target X" keeps 0, while "target X use_target 0" ends at 0 because the later line
            // overwrites.
            params.ints.try_emplace(17, 1);
            link_later(word("target node"), [&params](hostsdk::Node* target) { params.nodes[18] = target; });
        } else if (part == "use_target") {
            params.ints[17] = integer("use_target");
        } else if (part == "swivel") {
            solver.swivel_angle = number("swivel angle");
        } else {
            bones.push_back(part);
        }
    }
    if (bones.empty()) fail("missing bone");
    // Links are made in the order they were asked for, so the bones keep theirs.
    hostsdk::IGameObject* chain = object.get();
    for (auto& bone : bones) link_later(std::move(bone), [chain](hostsdk::Node* found) { chain->add_bone(found); });
}

void Reader::read_line() {
    const std::string key = word("keyword");
    // Scene-wide keywords (file, unit, time, material outside a node, submaterial) work before any
    // node line; every other keyword needs a node.
    if (key == "file") {
        scene_->file_path = word("file path");
    } else if (key == "unit") {
        scene_->unit_type = integer("unit type");
    } else if (key == "time") {
        scene_->start_time = integer("start time");
        scene_->end_time = integer("end time");
    } else if (key == "material") {
        const std::string name = word("material name");
        // Before any node, "material" declares a scene material (the true marks it top-level).
        // After a node line it assigns an existing material to that node.
        if (node_)
            node().material = material(name);
        else
            scene_->add_material(name, true);
    } else if (key == "submaterial") {
        hostsdk::Material* parent = material(word("parent material"));
        // The sub-material is created in the scene as not top-level and attached to an already
        // declared parent.
        parent->add_sub_material(&scene_->add_material(word("material name"), false));
    } else if (key == "node") {
        const std::string name = word("node name");
        hostsdk::Node* parent = nullptr;
        if (more()) {
            if (word("'parent'") != "parent") fail("expected 'parent <name>'");
            const std::string parent_name = word("parent name");
            parent = find_node(parent_name);
            // Parents are looked up at once, so a parent must appear earlier in the file than its
            // child.
            if (!parent) fail("no earlier node named " + parent_name);
        }
        node_ = &scene_->add_node(name, parent);
        nodes_by_name_.try_emplace(name, node_);
    } else if (key == "transform") {
        node().world_tm = matrix("transform");
    } else if (key == "position") {
        // Replaces only row 3, the translation row, leaving the rest of the world matrix as it
        // was.
        node().world_tm.set_row(3, point("position"));
    } else if (key == "offset") {
        node().offset_position = point("offset position");
        // The rotation and the scale are both optional, but the scale can only be given after a
        // rotation.
        if (more()) node().offset_rotation = hostsdk::Quat{number("rotation"), number("rotation"), number("rotation"), number("rotation")};
        if (more()) node().offset_scale.s = point("offset scale");
    } else if (key == "flags") {
        while (more()) {
            const std::string flag = word("flag");
            if (flag == "selected")
                node().selected = true;
            else if (flag == "hidden")
                node().hidden = true;
            else if (flag == "no_shadows")
                node().cast_shadows = false;
            else if (flag == "second_property")
                node().second_flag = true;
            else if (flag == "no_control")
                without_control_.push_back(&node());
            else
                fail("unknown flag: " + flag);
        }
    } else if (key == "modifier") {
        const std::string kind = word("modifier kind");
        if (kind != "skin" && kind != "other") fail("unknown modifier: " + kind);
        bool enabled = true;
        if (more()) {
            if (word("'off'") != "off") fail("expected 'off'");
            enabled = false;
        }
        // Any kind other than "skin" gets the fixed class id given in the call.
        node().modifiers.push_back(
            &scene_->add_modifier(kind == "skin" ? hostsdk::skin_modifier_class : hostsdk::Class_ID{1, 2}, enabled));
    } else if (key == "object") {
        read_object();
    } else if (key == "key") {
        read_key();
    } else if (key == "repeat") {
        read_repeat();
    } else if (key == "lookat") {
        read_look_at();
    } else if (key == "chain") {
        read_chain();
    } else if (key == "v") {
        mesh().vertices.push_back(point("vertex"));
    } else if (key == "n") {
        mesh().normals.push_back(point("normal"));
    } else if (key == "alpha") {
        mesh().alpha.push_back(number("alpha"));
    } else if (key == "illum") {
        mesh().illumination.push_back(number("illumination"));
    } else if (key == "map") {
        const int channel = integer("map channel");
        if (channel == -1) fail("map channel -1 is illumination: use 'illum'");
        mesh().add_map_channel(channel).vertices.push_back(point("map vertex"));
    } else if (key == "f") {
        read_face();
    } else if (key == "skin") {
        mesh();
        hostsdk::Skin& made = node().object()->make_skin();
        // An optional integer after "skin" sets the skin type.
        if (more()) made.type = integer("skin type");
    } else if (key == "weight") {
        hostsdk::Skin& target = skin();
        const std::uint32_t vertex = index("vertex");
        std::string bone = word("bone");
        // Braced arguments are evaluated left to right, so the weight number is read after the
        // bone word. The bone itself is resolved only at the end.
        weights_.push_back(PendingWeight{line_, &target, vertex, std::move(bone), number("weight")});
    } else if (key == "bone_tm") {
        hostsdk::Skin& target = skin();
        std::string bone = word("bone");
        bone_tms_.push_back(PendingBoneTm{line_, &target, std::move(bone), matrix("bone matrix")});
    } else if (key == "skin_tm") {
        skin().initial_skin_tm = matrix("skin matrix");
    } else {
        fail("unknown keyword: " + key);
    }
    finish_line();
}

// Bones may be nodes that come later in the file, so they are looked up at the end.
void Reader::resolve_bones() {
    const auto bone_node = [&](std::size_t line, const std::string& name) {
        hostsdk::Node* bone = find_node(name);
        if (!bone) {
            line_ = line;
            fail("no node named " + name + " for a bone");
        }
        return bone;
    };
    for (const auto& weight : weights_) {
        // Vertex indices of 16777216 (1 << 24) and above are refused before the resize below,
        // which would otherwise grow the list to that index plus one.
        if (weight.vertex >= 1u << 24) {
            line_ = weight.line;
            fail("vertex index too large: " + std::to_string(weight.vertex));
        }
        auto& vertices = weight.skin->vertices;
        // The list grows to cover the highest weighted vertex. For example, a weight on vertex 5
        // of an empty skin makes six lists, the first five empty.
        if (vertices.size() <= weight.vertex) vertices.resize(weight.vertex + 1);
        vertices[weight.vertex].push_back(hostsdk::Skin::Influence{bone_node(weight.line, weight.bone), weight.weight});
    }
    // A later bone_tm for the same skin and bone overwrites an earlier one.
    for (const auto& entry : bone_tms_) entry.skin->initial_bone_tms[bone_node(entry.line, entry.bone)] = entry.tm;
    // Links run in the order they were requested, so look-at targets and chain bones keep the
    // order of the file.
    for (const auto& pending : pending_nodes_) {
        hostsdk::Node* found = find_node(pending.name);
        if (!found) {
            line_ = pending.line;
            fail("no node named " + pending.name);
        }
        pending.link(found);
    }
    for (hostsdk::Node* node : without_control_) node->igame_control.reset();
    // Every vertex of a skinned mesh is a skinned vertex, with or without weights.
    for (const auto& node : scene_->nodes()) {
        const auto& object = node->object();
        if (!object || !object->mesh() || !object->GetIGameSkin()) continue;
        auto& vertices = object->GetIGameSkin()->vertices;
        // Pads to the mesh's vertex count but never shrinks the list. A 10-vertex mesh with a
        // weight only on vertex 3 ends with 10 lists, and a weight on vertex 12 leaves 13.
        if (vertices.size() < object->mesh()->vertices.size()) vertices.resize(object->mesh()->vertices.size());
    }
}

std::unique_ptr<hostsdk::Scene> Reader::read(std::string_view text) {
    scene_ = std::make_unique<hostsdk::Scene>();
    std::istringstream lines{std::string(text)};
    std::string line;
    bool header_seen = false;
    while (std::getline(lines, line)) {
        ++line_;
        // Strips a trailing carriage return, so files with CRLF line ends parse the same way.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream split(line);
        words_.clear();
        next_ = 0;
        for (std::string w; split >> w;) words_.push_back(w);
        // Blank lines and lines whose first word starts with '#' are skipped, both before and
        // after the header; a word from >> is never empty.
        if (words_.empty() || words_[0][0] == '#') continue;
        if (!header_seen) {
            if (words_[0] != header) fail("not a scene fixture: it must start with 'meshwright-scene 1'");
            // Steps past the header word so that integer() reads the version number after it.
            ++next_;
            if (integer("version") != 1) fail("unknown fixture version");
            finish_line();
            header_seen = true;
            continue;
        }
        read_line();
    }
    // A file holding only blank lines and comments is refused here, before any bone resolution.
    if (!header_seen) fail("not a scene fixture: it is empty");
    resolve_bones();
    // Bones and links are resolved only after every line is read, so any reference that is still
    // missing fails here rather than in the middle of the file.
    return std::move(scene_);
}

}  // namespace

// Finds the first line that has a character other than a space, tab or carriage return and does
// not start with '#'. That line must begin with the header, so leading blanks are allowed and
// anything following the header word is not checked.
bool looks_like_fixture(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        const auto first = line.find_first_not_of(" \t\r");
        if (first != std::string_view::npos && line[first] != '#') return line.substr(first).starts_with(header);
        start = end + 1;
    }
    return false;
}

std::unique_ptr<hostsdk::Scene> read_scene(std::string_view text, std::string_view source_name) {
    // The Reader is built for one read: it keeps line_ and per-file state and hands its scene over
    // at the end.
    return Reader(source_name).read(text);
}

bool is_fixture_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read the scene " + path.string());
    // Reads as far as the first line that is neither blank nor a comment, never the
    // whole of a large model file.
    for (int c = in.get(); c != std::ifstream::traits_type::eof(); c = in.get()) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '#') {
            in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
            continue;
        }
        // Compares exactly as many bytes as the header, starting at the first character that is
        // not whitespace. A shorter file leaves the rest as zero bytes, so it cannot match.
        std::string start(header.size(), '\0');
        start[0] = static_cast<char>(c);
        in.read(start.data() + 1, static_cast<std::streamsize>(header.size() - 1));
        return start == header;
    }
    return false;
}

std::unique_ptr<hostsdk::Scene> read_scene_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read the scene " + path.string());
    std::string text;
    std::array<char, 1 << 16> chunk;
    // Reads 64 KiB at a time. The gcount test keeps the final partial chunk, because a short read
    // sets failbit and would otherwise end the loop before it is appended.
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
        text.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
    return read_scene(text, path.string());
}

}  // namespace fixture
