/*
 * Controllers turn a time in seconds into an animated float, vector or rotation. Controller gives
 * the common queries (time range, cycling, printing, saved size); TController adds the typed
 * evaluate that callers use. KeyList keeps the time-sorted keys, finds the pair around a time
 * (wrapping the time for a cycling list), and remembers that pair for the next lookup.
 * LinearKeyController joins one KeyList to an interpolate that each concrete class supplies, and
 * saves or loads the persistent base part before the keys. Keys come from add_key or load;
 * evaluate only reads them, apart from updating the lookup cache.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

#include "ostrelx/scene/archive_values.h"
#include "ostrelx/scene/math.h"
#include "ostrelx/scene/persistent_object.h"

// Controllers yield an animated value for a time in seconds. The key controllers
// interpolate linearly between the keys of a time-sorted list.
namespace ost {

class Object3D;

namespace type_ids {
inline constexpr std::uint32_t controller = 0x7A136AF5;
inline constexpr std::uint32_t float_controller = 0x71015166;
inline constexpr std::uint32_t vector3_controller = 0x1F014604;
inline constexpr std::uint32_t rotation_controller = 0x564E7A11;
inline constexpr std::uint32_t linear_float_controller = 0x76BF5B66;
inline constexpr std::uint32_t linear_vector3_controller = 0x26A5128C;
inline constexpr std::uint32_t quat_linear_rotation_controller = 0x648A206C;
}  // namespace type_ids

class Controller : public PersistentObject {
public:
    static constexpr std::uint32_t class_id = type_ids::controller;

    bool is_kind_of(std::uint32_t id) const override { return id == class_id || PersistentObject::is_kind_of(id); }
    std::uint32_t type_id() const override { return class_id; }

    virtual float start_time() const { return 0.0f; }
    virtual float end_time() const { return 0.0f; }
    virtual bool cycling() const { return false; }
    // Appends the scene objects whose transforms the controller reads.
    virtual void collect_objects(std::vector<Object3D*>&) {}
    virtual std::ostream& print(std::ostream& out) const = 0;
    virtual void check_end_keys(int, int) {}
    // Makes the ends of a cycle meet, fading the change over `count` keys.
    virtual void blend_cycle_ends(int) {}
    virtual std::uint32_t data_size() const = 0;
    virtual bool query_flag() const { return false; }
};

template <typename T, std::uint32_t Id>
class TController : public Controller {
public:
    static constexpr std::uint32_t class_id = Id;

    bool is_kind_of(std::uint32_t id) const override { return id == class_id || Controller::is_kind_of(id); }
    std::uint32_t type_id() const override { return class_id; }
    // Writes the value at `time`; leaves it alone when the controller has none.
    virtual void evaluate(const float& time, T& value) = 0;
};

using FloatController = TController<float, type_ids::float_controller>;
using Vector3Controller = TController<Vector3, type_ids::vector3_controller>;

class RotationController : public TController<GQuat, type_ids::rotation_controller> {
public:
    // The rotation at `time` as a matrix with translation 0.
    virtual void evaluate_matrix(const float& time, Matrix4& out) {
        // When the controller has no value, q keeps its default-constructed GQuat, and the matrix
        // is built from that.
        GQuat q;
        evaluate(time, q);
        out = to_matrix(q);
    }
};

// Keys sorted by time with distinct times, and the pair found by the last lookup.
template <typename T>
class KeyList {
public:
    struct Key {
        float time = 0.0f;
        T value{};
    };

    // The pair of keys around a time and where the time lies between them.
    struct Pair {
        T a{};
        T b{};
        float fraction = 0.0f;
        float span = 0.0f;
    };

    // Inserts a key in time order; a key at the same time takes the new value.
    void add_key(float time, const T& value) {
        // lower_bound gives the first key not earlier than `time`. Replacing a key at an equal
        // time keeps the times distinct, which the lookup's binary search relies on.
        auto at = std::lower_bound(keys.begin(), keys.end(), time, [](const Key& k, float t) { return k.time < t; });
        if (at != keys.end() && at->time == time)
            at->value = value;
        else
            keys.insert(at, Key{time, value});
        // The first key sets both ends, so min and max do not start from the initial 0: keys added
        // at 2 and then 5 give start 2 and end 5, not 0 and 5.
        if (empty) {
            start = end = time;
            empty = false;
        }
        start = std::min(start, time);
        end = std::max(end, time);
        // An insert shifts the indices after it, so the remembered pair could name the wrong keys.
        drop_cache();
    }

    // The keys around `t`; false for an empty list.
    bool find_keys(float t, Pair& pair) {
        // A loaded list can carry a clear `empty` flag with no keys, so both conditions are
        // tested.
        if (empty || keys.empty()) return false;
        // A time between the remembered keys reuses them and skips both the wrap and the search.
        if (cached_ && keys[cache0_].time <= t && t <= keys[cache1_].time) {
            fill(pair, cache0_, cache1_, keys[cache0_].time, keys[cache1_].time, t);
            return true;
        }
        const float first = keys.front().time;
        // A cycling list folds an outside time into start..end from the first key. With first 0,
        // start 0 and end 4, t = 9 gives fmod 1, so t = 1; t = -1 gives fmod -1, plus 4, so t = 3.
        if (cycle && (t < start || t > end)) {
            float length = end - start;
            // A range of almost zero length cannot be divided, so every time reads as the first
            // key.
            if (length > 0.00001f) {
                float remainder = std::fmod(t - first, length);
                if (remainder < 0.0f) remainder += length;
                t = first + remainder;
            } else {
                t = first;
            }
        }
        auto found = std::lower_bound(keys.begin(), keys.end(), t, [](const Key& k, float v) { return k.time < v; });
        std::size_t last = keys.size() - 1;
        // Past the last key, a list that does not cycle holds the last value. A cycling one
        // interpolates from the last key towards the first, ending at `end`, shifted by start -
        // first when start is not before the first key.
        if (found == keys.end()) {
            if (!cycle) {
                pair = Pair{keys[last].value, keys[last].value, 0.0f, 0.0f};
                remember(last, last);
            } else {
                float time1 = start < first ? end : end + (start - first);
                fill(pair, last, 0, keys[last].time, time1, t);
                remember(last, 0);
            }
            return true;
        }
        // A time that orders before no key (NaN, or keys out of order in a file) reads
        // as the first key, never as the pair before it.
        if (t <= first || found == keys.begin()) {
            pair = Pair{keys[0].value, keys[0].value, 0.0f, 0.0f};
            remember(0, 0);
            return true;
        }
        // Inside the range the pair is the found key and the key before it. With keys at 1 and 3
        // and t = 2, the span is 2 and the fraction 0.5.
        std::size_t index = static_cast<std::size_t>(found - keys.begin());
        fill(pair, index - 1, index, keys[index - 1].time, keys[index].time, t);
        remember(index - 1, index);
        return true;
    }

    void save(Archive& archive) const {
        // Bit 1 holds the cycle flag and bit 0 the empty flag; load reads the same bits back.
        write_u32(archive, (cycle ? 2u : 0u) | (empty ? 1u : 0u));
        write_f32(archive, start);
        write_f32(archive, end);
        write_u32(archive, static_cast<std::uint32_t>(keys.size()));
        for (const Key& key : keys) {
            write_f32(archive, key.time);
            write_value(archive, key.value);
        }
    }

    void load(Archive& archive) {
        std::uint32_t flags = read_u32(archive);
        cycle = (flags & 2u) != 0;
        empty = (flags & 1u) != 0;
        start = read_f32(archive);
        end = read_f32(archive);
        std::uint32_t count = read_u32(archive);
        // The count is checked before anything is allocated, so a count the archive cannot hold
        // raises. Float keys take 8 bytes each, so 40 bytes left allow at most 5 keys.
        if (count > bytes_left(archive) / key_size)
            throw std::range_error("Key count " + std::to_string(count) + " exceeds the bytes left in " +
                                   archive.name());
        // The remembered indices belong to the keys about to be replaced.
        drop_cache();
        keys.assign(count, Key{});
        for (Key& key : keys) {
            key.time = read_f32(archive);
            read_value(archive, key.value);
        }
    }

    // A 4-byte time followed by the value; for float that is 8 bytes.
    static constexpr std::uint32_t key_size = 4 + sizeof(T);

    float start = 0.0f;
    float end = 0.0f;
    bool cycle = false;
    bool empty = true;
    std::vector<Key> keys;

private:
    void fill(Pair& pair, std::size_t k0, std::size_t k1, float time0, float time1, float t) const {
        pair.a = keys[k0].value;
        pair.b = keys[k1].value;
        pair.span = time1 - time0;
        // A span below 1e-6 gives fraction 0, which yields the first value, instead of a division
        // by almost zero.
        pair.fraction = pair.span > 1e-6f ? (t - time0) / pair.span : 0.0f;
    }
    void remember(std::size_t k0, std::size_t k1) {
        cached_ = true;
        cache0_ = k0;
        cache1_ = k1;
    }
    void drop_cache() { cached_ = false; }

    // The cached pair is kept as indices: a reallocation of the keys cannot leave it dangling.
    bool cached_ = false;
    std::size_t cache0_ = 0;
    std::size_t cache1_ = 0;
};

// A key controller: a name and one key list, linear between neighbouring keys.
template <typename T, typename Base, std::uint32_t Id>
class LinearKeyController : public Base {
public:
    static constexpr std::uint32_t class_id = Id;

    bool is_kind_of(std::uint32_t id) const override { return id == class_id || Base::is_kind_of(id); }
    std::uint32_t type_id() const override { return class_id; }

    void add_key(float time, const T& value) { keys.add_key(time, value); }

    float start_time() const override { return keys.start; }
    float end_time() const override { return keys.end; }
    bool cycling() const override { return keys.cycle; }
    // Each key adds key_size to 12 fixed bytes: three float keys give 12 + 3 * 8 = 36.
    std::uint32_t data_size() const override {
        return 12 + static_cast<std::uint32_t>(KeyList<T>::key_size * keys.keys.size());
    }

    void evaluate(const float& time, T& value) override {
        typename KeyList<T>::Pair pair;
        // An empty list leaves `value` as the caller passed it.
        if (keys.find_keys(time, pair)) value = interpolate(pair.a, pair.b, pair.fraction);
    }

    std::ostream& print(std::ostream& out) const override {
        // The class name on one line, then one "t: time cp: value" line per key in time order.
        out << class_name() << "\n";
        for (const auto& key : keys.keys) out << "t: " << key.time << " cp: " << key.value << "\n";
        return out;
    }

    void load(Archive& archive, ReferenceMap& references) override {
        // The base part (the name) comes before the keys, and save writes them in the same order;
        // changing one order without the other misreads every file.
        PersistentObject::load(archive, references);
        keys.load(archive);
    }
    void save(Archive& archive, ReferenceMap& references) const override {
        PersistentObject::save(archive, references);
        keys.save(archive);
    }

    KeyList<T> keys;

protected:
    virtual const char* class_name() const = 0;
    virtual T interpolate(const T& a, const T& b, float x) const = 0;
};

class LinearFloatController
    : public LinearKeyController<float, FloatController, type_ids::linear_float_controller> {
protected:
    const char* class_name() const override { return "LinearFloatController"; }
    // Weights (1 - x) and x: with a = 2, b = 6 and x = 0.25 the result is 1.5 + 1.5 = 3.
    float interpolate(const float& a, const float& b, float x) const override { return (1.0f - x) * a + x * b; }
};

class LinearVector3Controller
    : public LinearKeyController<Vector3, Vector3Controller, type_ids::linear_vector3_controller> {
public:
    void blend_cycle_ends(int count) override;

protected:
    const char* class_name() const override { return "LinearVector3Controller"; }
    Vector3 interpolate(const Vector3& a, const Vector3& b, float x) const override {
        // The same linear blend applied to the vector as a whole.
        return a * (1.0f - x) + b * x;
    }
};

class QuatLinearRotationController
    : public LinearKeyController<GQuat, RotationController, type_ids::quat_linear_rotation_controller> {
public:
    void blend_cycle_ends(int count) override;

protected:
    const char* class_name() const override { return "QuatLinearRotationController"; }
    GQuat interpolate(const GQuat& a, const GQuat& b, float x) const override { return slerp_spin(a, b, x, 0); }
};

}  // namespace ost
