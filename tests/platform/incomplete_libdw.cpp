// One of the functions the call-stack symboliser takes from libdw, and none of the
// others. Its answer is not null, so a symboliser that checked this function alone
// would go on and call the missing ones.
namespace {
int session_stand_in;
}

extern "C" void* dwfl_begin(const void*) {
    return &session_stand_in;
}
