#pragma once

// The device probe: checks that one GPU can be selected, allocated on, run a
// kernel of this library's device code and hand its result back. Host code;
// it reports every CUDA failure in its result and raises nothing.

#include <string>

namespace quorvel {

// Makes `device` the calling thread's current device (it stays current after
// the probe unless selecting it failed), allocates 4 bytes, launches the
// probe kernel on one thread, synchronises, copies the word back and frees
// it. True when every step passed and the word is the probe's sentinel.
// `detail` is replaced by exactly one text: the success sentence, the
// invalid-result sentence or "<step>: <CUDA error text>". No CUDA error is
// left pending afterwards.
bool probe_cuda_device(int device, std::string& detail);

}  // namespace quorvel
