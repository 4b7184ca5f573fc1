/*
 * Builds the scene's material tree from the host's root materials, recursing into their
 * sub-materials. It records in material_map_ which scene material each host material became, and
 * mesh extraction looks faces and nodes up there later. Sub-materials sharing a name under one
 * parent are merged into one scene material, with a single warning per run.
 */
#include "meshwright.h"

void Meshwright::extract_materials(hostsdk::Scene* scene) {
    for (int i = 0; i < scene->GetRootMaterialCount(); ++i) extract_material(scene->GetRootMaterial(i), nullptr);
}

void Meshwright::extract_material(hostsdk::Material* material, st::Material* parent) {
    const std::string name = material->GetName();
    *log_ << "Extracting material " << name << std::endl;
    st::Material* used = nullptr;
    if (!parent) {
        used = new st::Material(name, nullptr);
        scene_.add_material(used);
        material_map_[material] = used;
        for (int i = 0; i < material->NumSubMaterials(); ++i) {
            *log_ << " ";
            extract_material(material->GetSubMaterial(i), used);
        }
        return;
    }
    // Names are unique per parent only: the same name under two parents gives two materials.
    auto& siblings = sub_material_map_[parent];
    if (const auto found = siblings.find(name); found != siblings.end()) {
        used = found->second;
        if (!material_collision_reported_) {
            *warnings_ << "There were material name collisions, merged" << std::endl;
            material_collision_reported_ = true;
        }
    } else {
        used = new st::Material(name, parent);
        siblings[name] = used;
        parent->add_sub_material(used);
        scene_.add_material(used);
    }
    material_map_[material] = used;
}
