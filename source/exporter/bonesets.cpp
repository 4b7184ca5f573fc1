#include "ostrelx/exporter/bonesets.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <queue>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace st {

void Skin::add_boneset(std::vector<std::int32_t> bone_indices) {
    std::sort(bone_indices.begin(), bone_indices.end());
    bone_indices.erase(std::unique(bone_indices.begin(), bone_indices.end()), bone_indices.end());
    bonesets.push_back(std::move(bone_indices));
}

std::uint32_t Skin::index_in_boneset(std::int64_t boneset, std::int32_t bone) const {
    if (boneset < 0 || static_cast<std::uint64_t>(boneset) >= bonesets.size())
        throw std::runtime_error("Invalid boneset referenced");
    const auto& members = bonesets[static_cast<std::size_t>(boneset)];
    const auto found = std::find(members.begin(), members.end(), bone);
    if (found == members.end()) throw std::runtime_error("Bone index not found in boneset");
    return static_cast<std::uint32_t>(found - members.begin());
}

std::uint32_t Skin::bone_index_of(const Node* bone) const {
    if (!bone) return 0;
    const auto found = bone_index.find(const_cast<Node*>(bone));
    if (found == bone_index.end()) throw std::runtime_error("Invalid bone " + bone->name() + " referenced");
    return found->second;
}

namespace {

// The bone nodes of one face's influence slots, as dense ids, each with the number
// of slots it fills.
struct FaceBones {
    std::vector<std::uint32_t> bones;
    std::vector<std::uint32_t> slots;
};

// Reorders one run of faces of a single material. The plain form rescans the whole
// run for every face it takes; here each face keeps the number of its slots whose
// bone is already taken, raised through a bone-to-faces index whenever a bone is
// taken, and the faces wait in one queue per count, earliest first. The face taken
// is the earliest of the highest count, as in a scan that keeps the first best.
std::vector<std::size_t> bone_locality_order(const std::vector<FaceBones>& faces, std::size_t bone_count,
                                             std::uint32_t full) {
    const std::size_t face_count = faces.size();
    // Bone -> (face, slots) in face order.
    std::vector<std::uint32_t> first_use(bone_count + 1, 0);
    for (const auto& face : faces)
        for (std::uint32_t bone : face.bones) ++first_use[bone + 1];
    for (std::size_t b = 0; b < bone_count; ++b) first_use[b + 1] += first_use[b];
    std::vector<std::uint32_t> using_face(first_use.back()), using_slots(first_use.back());
    {
        std::vector<std::uint32_t> fill(first_use.begin(), first_use.end() - 1);
        for (std::size_t f = 0; f < face_count; ++f)
            for (std::size_t k = 0; k < faces[f].bones.size(); ++k) {
                const std::uint32_t at = fill[faces[f].bones[k]]++;
                using_face[at] = static_cast<std::uint32_t>(f);
                using_slots[at] = faces[f].slots[k];
            }
    }

    using EarliestFirst = std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, std::greater<>>;
    std::vector<EarliestFirst> waiting(full + 1);
    {
        std::vector<std::uint32_t> all(face_count);
        for (std::size_t f = 0; f < face_count; ++f) all[f] = static_cast<std::uint32_t>(f);
        waiting[0] = EarliestFirst(std::greater<>(), std::move(all));
    }
    std::vector<std::uint32_t> count(face_count, 0);
    std::vector<char> taken(face_count, 0);
    std::vector<char> bone_taken(bone_count, 0);
    std::uint32_t highest = 0;

    std::vector<std::size_t> order;
    order.reserve(face_count);
    while (order.size() < face_count) {
        // A face stays queued under every count it once had; only its current one counts.
        for (;;) {
            auto& queue = waiting[highest];
            while (!queue.empty() && (taken[queue.top()] || count[queue.top()] != highest)) queue.pop();
            if (!queue.empty()) break;
            --highest;
        }
        const std::uint32_t best = waiting[highest].top();
        waiting[highest].pop();
        taken[best] = 1;
        order.push_back(best);
        for (std::uint32_t bone : faces[best].bones) {
            if (bone_taken[bone]) continue;
            bone_taken[bone] = 1;
            for (std::uint32_t at = first_use[bone]; at < first_use[bone + 1]; ++at) {
                const std::uint32_t f = using_face[at];
                if (taken[f]) continue;
                count[f] += using_slots[at];
                waiting[count[f]].push(f);
                highest = std::max(highest, count[f]);
            }
        }
    }
    return order;
}

}  // namespace

void order_faces_by_bone_locality(Mesh& mesh) {
    Skin* skin = mesh.skin();
    auto& faces = mesh.faces();
    if (!skin || faces.empty()) return;
    const DataChannel* positions = mesh.find_channel(ChannelType::vertex);
    const std::uint32_t influences = skin->influences;

    // Dense ids for the bone nodes the weights name, the null bone included.
    std::unordered_map<const Node*, std::uint32_t> bone_ids;
    const auto bone_id = [&](const Node* bone) {
        return bone_ids.try_emplace(bone, static_cast<std::uint32_t>(bone_ids.size())).first->second;
    };

    std::vector<Face> ordered;
    ordered.reserve(faces.size());
    std::size_t run_begin = 0;
    while (run_begin < faces.size()) {
        const Material* material = faces[run_begin].material;
        std::size_t run_end = run_begin;
        std::vector<FaceBones> run_bones;
        std::vector<std::uint32_t> slot_bones;
        for (; run_end < faces.size() && faces[run_end].material == material; ++run_end) {
            slot_bones.clear();
            const auto& triplet = faces[run_end].triplet(positions);
            for (std::uint32_t position : triplet.index)
                for (std::uint32_t j = 0; j < influences; ++j)
                    slot_bones.push_back(bone_id(skin->weights[std::size_t{position} * influences + j].bone));
            std::sort(slot_bones.begin(), slot_bones.end());
            FaceBones face_bones;
            for (std::size_t k = 0; k < slot_bones.size();) {
                std::size_t end = k;
                while (end < slot_bones.size() && slot_bones[end] == slot_bones[k]) ++end;
                face_bones.bones.push_back(slot_bones[k]);
                face_bones.slots.push_back(static_cast<std::uint32_t>(end - k));
                k = end;
            }
            run_bones.push_back(std::move(face_bones));
        }
        for (std::size_t index : bone_locality_order(run_bones, bone_ids.size(), 3 * influences))
            ordered.push_back(std::move(faces[run_begin + index]));
        run_begin = run_end;
    }
    faces.swap(ordered);
}

namespace {

// A set of bone indices with constant-time membership, emptied in the time of its size.
class BoneSet {
public:
    explicit BoneSet(std::size_t bone_count) : member_(bone_count, 0) {}

    void add(std::int32_t bone) {
        const auto at = static_cast<std::size_t>(bone);
        if (at >= member_.size()) member_.resize(at + 1, 0);
        if (!member_[at]) {
            member_[at] = 1;
            bones_.push_back(bone);
        }
    }
    void clear() {
        for (std::int32_t bone : bones_) member_[static_cast<std::size_t>(bone)] = 0;
        bones_.clear();
    }
    std::size_t size() const { return bones_.size(); }
    const std::vector<std::int32_t>& bones() const { return bones_; }

private:
    std::vector<char> member_;
    std::vector<std::int32_t> bones_;
};

}  // namespace

void build_bonesets(Mesh& mesh, std::uint32_t boneset_size) {
    Skin& skin = *mesh.skin();
    auto& faces = mesh.faces();
    const std::uint32_t influences = skin.influences;
    const std::size_t bone_count = skin.bones.size();
    // A face names its boneset by its place in the skin's list, so bonesets a
    // previous run left there are counted in.
    const auto first = static_cast<std::uint32_t>(skin.bonesets.size());
    std::uint32_t current = 0;
    const Material* material = faces.empty() ? nullptr : faces.front().material;

    if (bone_count <= boneset_size) {
        std::vector<std::int32_t> all(bone_count);
        for (std::size_t b = 0; b < bone_count; ++b) all[b] = static_cast<std::int32_t>(b);
        for (Face& face : faces) {
            if (face.material != material) {
                skin.add_boneset(all);
                ++current;
                material = face.material;
            }
            face.set_boneset(first + current);
        }
        skin.add_boneset(std::move(all));
        return;
    }

    const DataChannel* positions = mesh.find_channel(ChannelType::vertex);
    BoneSet building(bone_count), face_bones(bone_count);
    for (Face& face : faces) {
        face_bones.clear();
        for (std::uint32_t position : face.triplet(positions).index)
            for (std::uint32_t j = 0; j < influences; ++j)
                face_bones.add(static_cast<std::int32_t>(
                    skin.bone_index_of(skin.weights[std::size_t{position} * influences + j].bone)));
        // Bones join in order, so the boneset as it was is the front of the list.
        const std::size_t size_before = building.size();
        for (std::int32_t bone : face_bones.bones()) building.add(bone);
        if (building.size() > boneset_size || face.material != material) {
            const auto& bones = building.bones();
            skin.add_boneset({bones.begin(), bones.begin() + static_cast<std::ptrdiff_t>(size_before)});
            ++current;
            building.clear();
            for (std::int32_t bone : face_bones.bones()) building.add(bone);
            material = face.material;
        }
        face.set_boneset(first + current);
    }
    skin.add_boneset(building.bones());
}

}  // namespace st
