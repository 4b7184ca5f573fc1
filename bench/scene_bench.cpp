// Saving and loading object lists beside the I/O floor, a plain write and read of the
// same number of bytes: a list of 100,000 key controllers, and the whole-scene model
// file of the tests scaled to 100 MB with many crate models (each with its own mesh).
// Prints two rows (save, load) per list of "name<TAB>MB/s<TAB>ours<TAB>floor" for
// bench/run.sh; each figure is the median of several runs. Then one row of the load
// time of a chain of 60,000 objects, each the child of the one before, beside that of
// 60,000 objects without parents: loading stays linear whatever the depth.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "../tests/scene/whole_scene.h"
#include "ostrelx/scene/controller.h"
#include "ostrelx/scene/object3d.h"

namespace {

constexpr int object_count = 100000;
constexpr int runs = 7;
constexpr std::size_t whole_scene_bytes = 100'000'000;

ost::PersistentObjectList controller_list() {
    ost::PersistentObjectList list;
    for (int i = 0; i < object_count; ++i) {
        auto controller = std::make_unique<ost::LinearVector3Controller>();
        controller->name = ost::Symbol("bone_" + std::to_string(i % 500));
        for (int k = 0; k < 8; ++k) {
            float t = static_cast<float>(k);
            controller->add_key(t, {t, t * 2.0f, t * 3.0f});
        }
        list.add(std::move(controller));
    }
    return list;
}

void write_file(const std::string& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::close(fd);
}

std::string read_file(const std::string& path, std::size_t size) {
    std::string bytes(size, '\0');
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0 || ::read(fd, bytes.data(), size) != static_cast<ssize_t>(size)) std::abort();
    ::close(fd);
    return bytes;
}

double median_seconds(const std::function<void()>& work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[runs / 2];
}

std::string save(const ost::PersistentObjectList& list) {
    auto store = std::make_unique<ost::MemoryDataStore>();
    ost::MemoryDataStore* bytes = store.get();
    ost::Archive archive("bench", std::move(store), 0, 0, true);
    list.save_objects(archive);
    return bytes->bytes();
}

// The whole scene with enough crates (grids of 32 x 32 vertices) to reach `bytes`.
ost::PersistentObjectList scaled_whole_scene(std::size_t bytes) {
    ost::test::WholeSceneSize size{1, 32};
    const std::size_t one = save(ost::test::whole_scene(size)).size();
    size.crates = 2;
    const std::size_t per_crate = save(ost::test::whole_scene(size)).size() - one;
    size.crates = static_cast<std::uint32_t>(1 + (bytes - std::min(bytes, one) + per_crate - 1) / per_crate);
    return ost::test::whole_scene(size);
}

// Times saving the list to a file and loading it back against writing and reading
// the same bytes, and prints the save and load rows.
void measure(const std::string& label, const ost::PersistentObjectList& list, const std::string& folder) {
    const std::string ours_path = folder + "/ours.ostrel";
    const std::string floor_path = folder + "/floor.bin";
    const std::string reference = save(list);
    const double megabytes = static_cast<double>(reference.size()) / 1e6;

    double save_ours = median_seconds([&] { write_file(ours_path, save(list)); });
    double save_floor = median_seconds([&] { write_file(floor_path, reference); });
    double load_ours = median_seconds([&] {
        std::string bytes = read_file(ours_path, reference.size());
        ost::Archive archive("bench", std::make_unique<ost::ConstMemoryDataStore>(bytes.data(), bytes.size()), 0,
                             bytes.size(), false);
        if (ost::load_objects(archive).size() != list.size()) std::abort();
    });
    double load_floor = median_seconds([&] { (void)read_file(floor_path, reference.size()); });

    std::printf("%s save (%s)\tMB/s\t%.2f\t%.2f\n", "object list", label.c_str(), megabytes / save_ours,
                megabytes / save_floor);
    std::printf("%s load (%s)\tMB/s\t%.2f\t%.2f\n", "object list", label.c_str(), megabytes / load_ours,
                megabytes / load_floor);
    std::fflush(stdout);
    ::unlink(ours_path.c_str());
    ::unlink(floor_path.c_str());
}

constexpr int hierarchy_size = 60000;

// `hierarchy_size` objects, each linked under the one before when `chained`.
std::string hierarchy_bytes(bool chained) {
    std::vector<std::unique_ptr<ost::Object3D>> objects;
    for (int i = 0; i < hierarchy_size; ++i) {
        objects.push_back(std::make_unique<ost::Object3D>());
        objects.back()->local_transform.set_translation({1, 0, 0});
    }
    // Linked from the bottom up, each link looks above a parent that has none yet.
    if (chained)
        for (std::size_t i = objects.size() - 1; i > 0; --i) objects[i]->link(objects[i - 1].get());
    ost::PersistentObjectList list;
    for (auto& object : objects) list.add(std::move(object));
    return save(list);
}

// The median time of loading the bytes; the loaded lists are destroyed outside it.
double median_load_seconds(const std::string& bytes) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        ost::Archive archive("bench", std::make_unique<ost::ConstMemoryDataStore>(bytes.data(), bytes.size()), 0,
                             bytes.size(), false);
        auto start = std::chrono::steady_clock::now();
        ost::PersistentObjectList loaded = ost::load_objects(archive);
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (loaded.size() != hierarchy_size) std::abort();
    }
    std::sort(times.begin(), times.end());
    return times[runs / 2];
}

void measure_hierarchy_depth() {
    const double chain = median_load_seconds(hierarchy_bytes(true));
    const double flat = median_load_seconds(hierarchy_bytes(false));
    std::printf("object list load (60k chain vs 60k flat)\tms\t%.2f\t%.2f\n", chain * 1e3, flat * 1e3);
    std::fflush(stdout);
}

}  // namespace

int main() {
    ost::init_fast_sqrt_tables();
    char folder_template[] = "/tmp/scene_bench.XXXXXX";
    const char* folder = ::mkdtemp(folder_template);
    if (folder == nullptr) return 1;

    measure("100k objects", controller_list(), folder);
    {
        ost::PersistentObjectList scene = scaled_whole_scene(whole_scene_bytes);
        std::size_t models = 0;
        for (const auto& object : scene.objects()) models += dynamic_cast<ost::Model*>(object.get()) != nullptr;
        measure("whole scene, 100 MB, " + std::to_string(models) + " models", scene, folder);
    }
    measure_hierarchy_depth();
    ::rmdir(folder);
    return 0;
}
