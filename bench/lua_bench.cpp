// The cost of one bound method call from Lua (node:num_children() on an XMLNode
// handle) against a plain registered C function doing the same on a light userdata.
// Prints one tab-separated line: name, unit, ours, peer (medians of repeated runs).
//
//   lua_bench [calls per run] [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lua/lua_test_state.h"
#include "ostrelx/lua/xml_node_binding.h"

namespace {

int plain_num_children(lua_State* state) {
    const auto* node = static_cast<const ost::XMLNode*>(lua_touserdata(state, 1));
    lua_pushinteger(state, node->num_children());
    return 1;
}

// The median time of one call, in nanoseconds, of `runs` runs of `loop`.
double median_ns_per_call(test_support::TestLuaState& state, const std::string& loop, long calls, int runs) {
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        state.run(loop);
        const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
        times.push_back(elapsed.count() / static_cast<double>(calls));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const long calls = argc > 1 ? std::atol(argv[1]) : 5000000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
    if (calls <= 0 || runs <= 0) {
        std::fprintf(stderr, "usage: lua_bench [calls per run] [runs]\n");
        return 2;
    }

    ost::add_xml_node_lua_binding();
    test_support::TestLuaState state;
    ost::XMLDocument document;
    document.parse_from_string("<r><a/><b/><c/></r>");
    lua_State* L = state.get();
    ost::push_xml_node(L, &document.root());
    lua_setfield(L, LUA_GLOBALSINDEX, "node");
    lua_pushlightuserdata(L, &document.root());
    lua_setfield(L, LUA_GLOBALSINDEX, "plain_node");
    lua_register(L, "plain_num_children", &plain_num_children);

    const std::string count = std::to_string(calls);
    const std::string bound =
        "local n, s = node, 0 for i = 1, " + count + " do s = s + n:num_children() end return s";
    const std::string plain = "local f, n, s = plain_num_children, plain_node, 0 for i = 1, " + count +
                              " do s = s + f(n) end return s";
    // Both loops must compute the same sum, or the comparison means nothing.
    if (state.run(bound) != state.run(plain)) {
        std::fprintf(stderr, "lua_bench: the two loops disagree\n");
        return 1;
    }
    const double ours = median_ns_per_call(state, bound, calls, runs);
    const double peer = median_ns_per_call(state, plain, calls, runs);
    std::printf("lua_bound_method_call\tns/call\t%.2f\t%.2f\n", ours, peer);
    return 0;
}
