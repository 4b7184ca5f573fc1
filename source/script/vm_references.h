#pragma once

#include <cstdint>
#include <string>

#include "ostrelx/script/script_vm.h"

namespace ost::script {

// The classes of the values that stand for a variable of a running program: a
// local stack entry (data word: absolute local stack index), a member of the
// running method's object (member index) and a global slot (global index).
// Reading one gives a copy of the slot, assigning to one replaces the slot's value.
// The data word is a plain index, so the classes keep no counts.
//
// Such a value is meant to live only inside the run that made it, but nothing stops
// hand-made code from keeping one. The classes therefore live in a process-wide
// pool instead of in the program: a program's set is marked dead when the program
// goes and is handed to a later program, and every slot is checked when it is used.
class ScriptVM::ReferenceClasses {
public:
    class Local final : public ScriptClass {
    public:
        Local() : ScriptClass(Counting::uncounted) {}
        ScriptValue make_value(std::uint32_t data) override;
        void assign(std::uint32_t data, ScriptValue value) override;
        std::string type_name(std::uint32_t data) override;
    };

    class Member final : public ScriptClass {
    public:
        explicit Member(ReferenceClasses& owner) : ScriptClass(Counting::uncounted), owner_(owner) {}
        ScriptValue make_value(std::uint32_t data) override;
        void assign(std::uint32_t data, ScriptValue value) override;
        std::string type_name(std::uint32_t data) override;

    private:
        ScriptValue& slot(std::uint32_t data);
        ReferenceClasses& owner_;
    };

    class Global final : public ScriptClass {
    public:
        explicit Global(ReferenceClasses& owner) : ScriptClass(Counting::uncounted), owner_(owner) {}
        ScriptValue make_value(std::uint32_t data) override;
        void assign(std::uint32_t data, ScriptValue value) override;
        std::string type_name(std::uint32_t data) override;

    private:
        ScriptValue& slot(std::uint32_t data);
        ReferenceClasses& owner_;
    };

    // A set for `program`, reused from the pool when one is free.
    static ReferenceClasses& acquire(ScriptVM& program);
    // The program has gone: its references read as errors until the set is reused.
    static void give_back(ReferenceClasses& classes);

    ScriptVM* program = nullptr;
    Local local;
    Member member{*this};
    Global global{*this};
};

}  // namespace ost::script
