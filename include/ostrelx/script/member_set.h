#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "ostrelx/script/id_list.h"
#include "ostrelx/script/member_factory.h"
#include "ostrelx/utility/symbol_table.h"

namespace ost::script {

// The script members of one bound engine class: member id to member factory. A
// class's set is filled once, before any script runs, and lives until the program
// ends; the set owns its factories, whose script classes its member values use.
class MemberSet {
public:
    explicit MemberSet(std::size_t initial_pair_count = 0);
    MemberSet(const MemberSet&) = delete;
    MemberSet& operator=(const MemberSet&) = delete;

    // Binds a member function under `name` (interned here).
    template <typename M>
    void add(std::string_view name, M method) {
        add_factory(Symbol(name), make_member_factory(method));
    }
    // The same with default values for the member's trailing arguments: a call
    // that leaves k of N arguments out gets the last k defaults.
    template <typename M>
    void add(std::string_view name, M method, std::vector<ScriptValue> defaults) {
        std::unique_ptr<TMFactoryBase> factory = make_member_factory(method);
        factory->set_defaults(std::move(defaults));
        add_factory(Symbol(name), std::move(factory));
    }
    // Binds a property through its getter and setter.
    template <typename Getter, typename Setter>
    void add_property(std::string_view name, Getter getter, Setter setter) {
        add_factory(Symbol(name), make_property_factory(getter, setter));
    }
    void add_factory(Symbol id, std::unique_ptr<MemberFactory> factory);

    // The position of the member's pair, or -1. The first lookup after a change in
    // a set of ten or more members sorts the pairs and rebuilds the index.
    std::int32_t find(Symbol id) { return members_.find(id); }
    // The member's factory, or null.
    MemberFactory* factory(Symbol id);

    const IdList<MemberFactory*>& members() const { return members_; }

private:
    IdList<MemberFactory*> members_;
    std::vector<std::unique_ptr<MemberFactory>> factories_;
};

// The position of the id's pair in the set, or -1.
std::int32_t find_member_index(MemberSet& set, Symbol id);

// Gives bound class T its member set, made by T's member-set maker
// (`static std::unique_ptr<MemberSet> T::make_member_set()`) the first time it is
// asked for and kept until the program ends. Being made on first use, the set is
// ready whichever start-up initializer needs it first. T's `member_set` returns it.
template <typename T>
class StaticMemberSet {
public:
    static MemberSet& static_member_set() {
        static MemberSet& set = *T::make_member_set().release();
        return set;
    }
};

}  // namespace ost::script
