#pragma once

// The engine library is one library for three programs: bundler, quiltmake (the
// atlas generator) and meshwright (the exporter plug-in). The places where they
// behave differently ask the flavour that the program set before anything else
// ran:
//   - quiltmake: errors record their call stack, engine assertions and strict
//     UTF-8/UTF-16 decoding, XML diagnostics (parse positions, encoding and
//     not-found warnings), the virtual file system asks the newest mount first,
//     disk errors "[File] <what> (<file>:<line>)", the timer on the first processor;
//   - meshwright: disk errors "[File] <what> => error code <n>: <text> (<file>:<line>)".
// Tests switch it with ScopedFlavor.
namespace ost {

enum class Flavor { bundler, quiltmake, meshwright };

Flavor current_flavor();
void set_flavor(Flavor flavor);

class ScopedFlavor {
public:
    explicit ScopedFlavor(Flavor flavor) : previous_(current_flavor()) { set_flavor(flavor); }
    ~ScopedFlavor() { set_flavor(previous_); }
    ScopedFlavor(const ScopedFlavor&) = delete;
    ScopedFlavor& operator=(const ScopedFlavor&) = delete;

private:
    Flavor previous_;
};

}  // namespace ost
