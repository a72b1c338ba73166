// The "threadcreate" profile: the stacks that created the process's threads,
// recorded by the program's pthread_create wrapper (debug/process_hooks.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "debug/profile.h"

namespace ostrel::debug {

// Records the creation of one thread with the creating stack.
void RecordThreadCreation(std::vector<std::uint64_t> stack);
// Runs on every new thread before its own code (the wrapper's start).
void ThreadStarted();

std::size_t ThreadCreationCount();
Profile ThreadCreateProfile();
std::string ThreadCreateText();

}  // namespace ostrel::debug
