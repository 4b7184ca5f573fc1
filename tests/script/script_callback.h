#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "ostrelx/script/engine_class.h"
#include "ostrelx/script/member_set.h"

namespace script_test {

// A script function for the members that take one: a script value that calls back
// into C++. Belongs to scripts like any engine object made for them.
class Callback final : public ost::script::LibraryHelper, public ost::script::StaticMemberSet<Callback> {
public:
    using Body = std::function<ost::script::ScriptValue(const ost::script::ScriptArguments&)>;

    static ost::script::ScriptValue make(Body body) { return ost::script::object_value(new Callback(std::move(body))); }
    static std::unique_ptr<ost::script::MemberSet> make_member_set() {
        return std::make_unique<ost::script::MemberSet>();
    }

    std::string type_name() const override { return "<callback>"; }
    ost::script::MemberSet* member_set() override { return &static_member_set(); }
    ost::script::ScriptValue call(const ost::script::ScriptArguments& arguments) override { return body_(arguments); }
    void on_unreferenced() override { delete this; }

private:
    explicit Callback(Body body) : body_(std::move(body)) {}
    Body body_;
};

}  // namespace script_test
