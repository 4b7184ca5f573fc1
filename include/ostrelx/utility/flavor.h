#pragma once

// The engine library is one library for three programs. The few places where the
// programs behave differently (message texts, strict UTF-8 decoding, XML
// diagnostics, timer policy) ask the flavour that the program set before anything
// else ran. Tests switch it with ScopedFlavor.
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
