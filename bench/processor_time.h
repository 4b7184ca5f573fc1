#pragma once

// Timing of one step at a time by the processor time of the running thread: the time
// other threads or processes take on a loaded machine does not count against it.

#include <time.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace bench {

inline double thread_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

inline double seconds(const std::function<void()>& work) {
    const double start = thread_seconds();
    work();
    return thread_seconds() - start;
}

// The middle one of the values (of an even count, the upper of the two middle ones).
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace bench
