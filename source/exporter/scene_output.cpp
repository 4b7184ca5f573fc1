/*
 * Turns scene enum values into text labels and prints scenes, their objects, channels, faces and
 * controllers as readable text. All label lookups share one bounds-checked table helper.
 * Scene::dump prints nodes with their objects, then controllers, then materials, and hands each
 * object and controller to its own print. Three stream helpers close the file: a test for the null
 * stream's buffer type, an emptiness test for a string stream, and a line-by-line copier with a
 * chosen separator.
 */
#include "ostrelx/exporter/scene_output.h"

#include <array>
#include <string>

namespace st {

namespace {

// Each table is indexed by the numeric value of its enum, so its entries must follow the enum's
// order.
constexpr std::array object_type_labels{"mesh", "light", "camera"};
constexpr std::array light_type_labels{"spot", "directional", "omnidirectional"};
constexpr std::array spot_shape_labels{"rectangular", "circle"};
constexpr std::array channel_labels{"vertex", "texture vertex", "normal",       "binormal",     "tangent",
                                    "color",  "alpha",          "illumination", "unique vertex"};
constexpr std::array controller_labels{"position controller",    "rotation controller",
                                       "multiplier controller",  "color controller",
                                       "attenuation controller", "look-at controller",
                                       "hotspot controller",     "falloff controller",
                                       "fov controller",         "far clip controller",
                                       "near clip controller",   "target dist controller",
                                       "ik chain target controller", "ik chain controller"};

// An index past the table yields "unknown"; index 3 into the three light labels is one such case.
template <typename Table, typename Enum>
const char* label_of(const Table& table, Enum value) {
    const auto index = static_cast<std::size_t>(value);
    return index < table.size() ? table[index] : "unknown";
}

// The name of a node that may be missing.
std::string name_or_dash(const Node* node) { return node ? node->name() : "-"; }

// Scalars are streamed directly, while vectors use their own to_string form.
void print_value(std::ostream& out, double value) { out << value; }
template <std::size_t N>
void print_value(std::ostream& out, const Vector<N>& value) {
    out << value.to_string();
}

}  // namespace

const char* object_type_label(ObjectType type) { return label_of(object_type_labels, type); }
const char* light_type_label(LightType type) { return label_of(light_type_labels, type); }
const char* spot_shape_label(SpotShape shape) { return label_of(spot_shape_labels, shape); }
const char* channel_label(ChannelType type) { return label_of(channel_labels, type); }
const char* controller_label(ControllerType type) { return label_of(controller_labels, type); }

const char* DataChannel::label() const { return channel_label(type_); }
const char* Controller::label() const { return controller_label(type_); }

template <typename T>
void DataChannelImpl<T>::print(std::ostream& out) const {
    out << std::endl << "DataChannel of type " << label() << ", contains " << values.size() << " elements" << std::endl;
    // The precision stays on the stream: later numbers print with ten digits too.
    out.precision(10);
    for (const T& value : values) {
        out << "\t";
        print_value(out, value);
        out << std::endl;
    }
}

// print is defined only in this file, so these instantiations provide it for the three channel
// element types.
template class DataChannelImpl<Vector<3>>;
template class DataChannelImpl<Vector<2>>;
template class DataChannelImpl<double>;

// Each triplet prints its channel's label followed by three indices into that channel.
void Face::print(std::ostream& out) const {
    if (material)
        out << "Material: " << material->name << std::endl;
    else
        out << "No material assigned" << std::endl;
    for (const auto& triplet : triplets)
        out << "\t" << triplet.channel->label() << ": " << triplet.index[0] << ", " << triplet.index[1] << ", "
            << triplet.index[2] << std::endl;
}

void Mesh::print(std::ostream& out) const {
    out << "This mesh has " << data_channels_.size() << " data channels and " << faces_.size() << " faces:"
        << std::endl;
    for (const auto& channel : data_channels_) channel->print(out);
    out << std::endl << "These are the faces:" << std::endl;
    std::size_t index = 0;
    for (const auto& face : faces_) {
        out << std::endl << "face #" << index++ << std::endl;
        face.print(out);
    }
}

// int{} makes the overshoot and on flags print as numbers.
void Light::print(std::ostream& out) const {
    out << "This light is of type " << light_type_label(light_type) << " and has these properties: " << std::endl
        << "color: " << color.to_string() << std::endl
        << "multiplier: " << multiplier << std::endl
        << "attenuation end: " << attenuation_end << std::endl
        << "attenuation start: " << attenuation_start << std::endl
        << "falloff: " << falloff << std::endl
        << "hotspot: " << hotspot << std::endl
        << "aspect ratio: " << aspect_ratio << std::endl
        << "overshoot: " << int{overshoot} << std::endl
        << "spotlight shape: " << spot_shape_label(spot_shape) << std::endl
        << "target: " << name_or_dash(target) << std::endl
        << "is on: " << int{on} << std::endl;
}

void Camera::print(std::ostream& out) const {
    out << "This camera has these properties:" << std::endl
        << "fov: " << fov << std::endl
        << "far clip: " << far_clip << std::endl
        << "near clip: " << near_clip << std::endl
        << "target: " << name_or_dash(target) << std::endl
        << "target distance: " << target_distance << std::endl
        << "aspect: " << aspect << std::endl;
}

template <typename T>
void SampleController<T>::print(std::ostream& out) const {
    out << std::endl
        << label() << ", " << samples.size() << " samples" << ", connected to " << name_or_dash(node())
        << (cycling() ? ", cycling" : ", not cycling") << std::endl;
    for (const auto& sample : samples) {
        out << "\tvalue at t=" << sample.time << " is ";
        print_value(out, sample.value);
        out << std::endl;
    }
}

// Instantiated here for the three sample value types that the controllers hold.
template class SampleController<double>;
template class SampleController<Vector<3>>;
template class SampleController<Vector<4>>;

// Constraint prints name their nodes through pointers the host may have left
// unresolved; a missing node prints as "-", as lights and cameras print theirs.
void LookAtController::print(std::ostream& out) const {
    out << std::endl
        << label() << ", applies to " << name_or_dash(node()) << ", looks at " << name_or_dash(target) << ", "
        << (up_node ? "uses " + up_node->name() + " as up" : std::string("not using any node as up")) << std::endl;
}

void IKChainTargetController::print(std::ostream& out) const {
    out << std::endl << label() << ", sits on " << name_or_dash(chain_node) << ", has bones [ ";
    for (const Node* bone : bones) out << name_or_dash(bone) << " ";
    out << "]";
    // A plane target, when set, replaces the swivel angle in the output; unlike the chain node and
    // bones, it is dereferenced only after being checked.
    if (plane_target)
        out << " and the plane target node " << plane_target->name() << "\n";
    else
        out << " and a swivel angle " << swivel_angle << "\n";
}

void IKChainController::print(std::ostream& out) const {
    out << std::endl << label() << ", sits on " << name_or_dash(chain_node) << "\n";
}

// Objects print through their own print, while a node without an object gets a single line.
void Scene::dump(std::ostream& out) const {
    out << "There are " << nodes_.size() << " nodes in the scene" << std::endl;
    for (const Node* node : nodes_) {
        out << std::endl << "Node " << node->name() << ", has parent " << name_or_dash(node->parent());
        if (const Object* object = node->object()) {
            out << ", contains an object of type " << object_type_label(object->type()) << std::endl;
            object->print(out);
        } else {
            out << ", contains no object" << std::endl;
        }
    }
    out << std::endl << "There are " << controllers_.size() << " controllers in the scene" << std::endl;
    for (const Controller* controller : controllers_) controller->print(out);
    out << "There are " << materials_.size() << " materials in the scene" << std::endl;
    for (const Material* material : materials_) out << "Material with name " << material->name << std::endl;
}

// True when the stream's buffer is the null stream's buffer type, which lets callers skip
// formatting output meant for such a stream.
bool discards(const std::ostream& out) { return dynamic_cast<const CharNullStream::CharNullBuf*>(out.rdbuf()) != nullptr; }

// A failed stream counts as empty before tellp is used, because tellp then returns -1. Otherwise
// the put position is compared with the start and then restored: after writing "abc", 3 differs
// from 0, so the result is false.
bool stream_is_empty(std::stringstream& stream) {
    if (stream.fail()) return true;
    const auto position = stream.tellp();
    stream.seekp(0, std::ios::beg);
    const auto start = stream.tellp();
    stream.seekp(position);
    return position == start;
}

// Copies the stream line by line, ending each line with separator. A line ended by end of file
// stops the loop after it is written, so "a\nb" gives a, sep, b, sep. When getline reads nothing,
// one empty line with its separator is written before stopping, so "a\n" gives a, sep, sep and an
// empty stream gives just sep.
void print_lines(std::stringstream& stream, std::ostream& out, std::string_view separator) {
    std::string line;
    while (true) {
        const bool read = static_cast<bool>(std::getline(stream, line));
        if (!read) line.clear();
        out << line << separator;
        if (!read || stream.eof()) break;
    }
}

}  // namespace st
