#include "ostrelx/platform/processor.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace ost::sys {
namespace {

// A file descriptor that closes itself.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd& operator=(UniqueFd&&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// A CPU set sized for every processor the kernel may report, so that a saved set is
// never cut short.
class CpuSet {
public:
    CpuSet() : bytes_(size_in_bytes(), 0) {}

    cpu_set_t* get() { return reinterpret_cast<cpu_set_t*>(bytes_.data()); }
    std::size_t size() const { return bytes_.size(); }
    std::vector<std::uint8_t>& bytes() { return bytes_; }

    void add_mask(std::uint32_t mask) {
        for (int cpu = 0; cpu < 32; ++cpu)
            if (mask & (std::uint32_t{1} << cpu)) CPU_SET_S(cpu, size(), get());
    }
    std::uint32_t low_mask() {
        std::uint32_t mask = 0;
        for (int cpu = 0; cpu < 32; ++cpu)
            if (CPU_ISSET_S(cpu, size(), get())) mask |= std::uint32_t{1} << cpu;
        return mask;
    }

private:
    // The kernel refuses a buffer smaller than its own processor count; find the size
    // that it takes once and keep it.
    static std::size_t size_in_bytes() {
        static const std::size_t bytes = [] {
            const long configured = ::sysconf(_SC_NPROCESSORS_CONF);
            std::size_t cpus = configured > 1024 ? static_cast<std::size_t>(configured) : 1024;
            for (; cpus <= (std::size_t{1} << 20); cpus *= 2) {
                const std::size_t size = CPU_ALLOC_SIZE(cpus);
                std::vector<std::uint8_t> probe(size);
                if (::sched_getaffinity(0, size, reinterpret_cast<cpu_set_t*>(probe.data())) == 0) return size;
                if (errno != EINVAL) break;
            }
            return CPU_ALLOC_SIZE(1024);
        }();
        return bytes;
    }

    std::vector<std::uint8_t> bytes_;
};

// The online processors, read from "0-3,5,7-8"; 0 when the list cannot be read.
std::uint32_t online_processor_mask() {
    std::ifstream list("/sys/devices/system/cpu/online");
    std::string text;
    if (!std::getline(list, text)) return 0;
    std::uint32_t mask = 0;
    std::size_t position = 0;
    while (position < text.size()) {
        std::size_t end = text.find(',', position);
        if (end == std::string::npos) end = text.size();
        const std::string range = text.substr(position, end - position);
        const std::size_t dash = range.find('-');
        char* rest = nullptr;
        const unsigned long first = std::strtoul(range.c_str(), &rest, 10);
        const unsigned long last = dash == std::string::npos ? first : std::strtoul(range.c_str() + dash + 1, &rest, 10);
        for (unsigned long cpu = first; cpu <= last && cpu < 32; ++cpu) mask |= std::uint32_t{1} << cpu;
        position = end + 1;
    }
    return mask;
}

// Opens a folder for lock files when it is safe to keep them there: a real folder (not
// reached through a symbolic link), owned by this user, that no one else can write to.
// Anyone who could write to it could take every slot, or plant a link in place of a
// lock file. The checks run on the open folder, so it cannot be swapped in between.
UniqueFd open_private_directory(const char* path) {
    UniqueFd directory(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory.valid()) return UniqueFd();
    struct stat info {};
    if (::fstat(directory.get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return UniqueFd();
    return directory;
}

// The folder for lock files: the one that OSTREL_LOCK_DIR names (tests keep their
// locks apart with it), else the user's runtime folder, else a folder of our own under
// /tmp. An explicit folder that is refused is not replaced by another.
UniqueFd open_lock_directory() {
    if (const char* chosen = std::getenv("OSTREL_LOCK_DIR"); chosen && *chosen) return open_private_directory(chosen);
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        UniqueFd directory = open_private_directory(runtime);
        if (directory.valid()) return directory;
    }
    const std::string own = "/tmp/ostrel-" + std::to_string(::geteuid());
    if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) return UniqueFd();
    return open_private_directory(own.c_str());
}

class FileLock : public NamedLock {
public:
    explicit FileLock(int fd) : fd_(fd) {}
    ~FileLock() override { ::flock(fd_.get(), LOCK_UN); }

private:
    UniqueFd fd_;
};

class LinuxProcessorServices : public ProcessorServices {
public:
    CpuidRegisters cpuid(std::uint32_t leaf, std::uint32_t subleaf) override {
        CpuidRegisters registers;
#if defined(__x86_64__) || defined(__i386__)
        __cpuid_count(leaf, subleaf, registers.eax, registers.ebx, registers.ecx, registers.edx);
#else
        (void)leaf;
        (void)subleaf;
#endif
        return registers;
    }

    std::optional<AffinityMasks> affinity_masks() override {
        // The process's set is its main thread's, whose thread id is the process id.
        CpuSet process;
        if (::sched_getaffinity(::getpid(), process.size(), process.get()) != 0) return std::nullopt;
        std::uint32_t system = online_processor_mask();
        if (system == 0) {
            const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
            if (online <= 0) return std::nullopt;
            system = online >= 32 ? 0xFFFFFFFFu : (std::uint32_t{1} << online) - 1;
        }
        return AffinityMasks{process.low_mask(), system};
    }

    std::optional<ThreadAffinity> thread_affinity() override {
        CpuSet set;
        if (::pthread_getaffinity_np(::pthread_self(), set.size(), set.get()) != 0) return std::nullopt;
        return ThreadAffinity{std::move(set.bytes())};
    }

    bool set_thread_affinity(const ThreadAffinity& affinity) override {
        if (affinity.set_bytes.empty()) return false;
        return ::pthread_setaffinity_np(::pthread_self(), affinity.set_bytes.size(),
                                        reinterpret_cast<const cpu_set_t*>(affinity.set_bytes.data())) == 0;
    }

    bool pin_thread(std::uint32_t mask) override {
        if (mask == 0) return false;
        CpuSet set;
        set.add_mask(mask);
        return ::pthread_setaffinity_np(::pthread_self(), set.size(), set.get()) == 0;
    }

    void yield_processor() override { ::sched_yield(); }

    bool read_counter(std::int64_t& ticks) override {
        timespec now {};
        if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return false;
        ticks = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
        return true;
    }

    bool read_frequency(std::int64_t& ticks_per_second) override {
        ticks_per_second = 1'000'000'000;
        return true;
    }

    std::unique_ptr<NamedLock> try_named_lock(std::string_view name) override {
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
            name.find('\0') != std::string_view::npos)
            return nullptr;
        const UniqueFd directory = open_lock_directory();
        if (!directory.valid()) return nullptr;
        // Close-on-exec keeps started programs from holding the slot after we go.
        const std::string file_name = std::string(name) + ".lock";
        UniqueFd file(::openat(directory.get(), file_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.valid()) return nullptr;
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return nullptr;
        return std::make_unique<FileLock>(file.release());
    }
};

}  // namespace

ProcessorServices& machine_processor_services() {
    // Never destroyed: the clock may be read while other static objects go.
    static LinuxProcessorServices& services = *new LinuxProcessorServices;
    return services;
}

}  // namespace ost::sys
