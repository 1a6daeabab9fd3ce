// How many processors this process may run on.
#pragma once

namespace bv {

// The CPUs in the calling thread's affinity mask (what `taskset` or a
// container's cpuset allows); the machine's count when the mask cannot be
// read; at least 1.
unsigned usable_cpu_count();

// One network thread per usable CPU, at most `cap`: a desktop program does
// not need more, and a process pinned to one core runs one.
unsigned network_thread_count(unsigned cap = 8);

}  // namespace bv
