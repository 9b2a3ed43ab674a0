#pragma once

// Marks a C++ name as part of the shared library's exported surface; every
// other name stays hidden (the library is built with hidden visibility).
#define QUORVEL_EXPORT __attribute__((visibility("default")))
