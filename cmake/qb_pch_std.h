// The standard headers most of the tree's files include, compiled once a
// configuration as a precompiled header (qb_precompiled_headers in
// cmake/QbTargets.cmake) that every library's and test program's files are
// compiled with. System headers only: a header of the tree would make every
// file recompile when it changes, and the precompiled header is read from
// standard input, so it cannot name the tree's paths. A header here that a
// file does not use costs it nothing: the file reads only what it names.
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>
