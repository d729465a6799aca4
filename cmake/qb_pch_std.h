// The standard headers most of the tree's files include, compiled once a
// configuration as a precompiled header (qb_precompiled_headers in
// cmake/QbTargets.cmake) that every library's and test program's files are
// compiled with. System headers only: a header of the tree would make every
// file recompile when it changes, and the precompiled header is read from
// standard input, so it cannot name the tree's paths.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>
