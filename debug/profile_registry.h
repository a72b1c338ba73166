// The named profiles of the process: "allocs", "block", "heap", "mutex",
// "tasks" and "threadcreate", each with its entry count, its pprof form and
// its text form.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "debug/profile.h"

namespace ostrel::debug {

struct NamedProfile {
  std::string_view name;
  std::string_view description;
  asio::awaitable<std::size_t> (*count)();
  asio::awaitable<Profile> (*snapshot)();
  asio::awaitable<std::string> (*text)(int debug);
};

// The six profiles, sorted by name.
std::span<const NamedProfile> Profiles();
const NamedProfile* FindProfile(std::string_view name);

// The name of the task-stacks profile.
inline constexpr std::string_view kTasksProfile = "tasks";

}  // namespace ostrel::debug
