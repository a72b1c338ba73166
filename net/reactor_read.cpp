#include "net/reactor_read.h"

#include <cstdint>

namespace ostrel::draining_detail {
namespace {

using DescriptorState = asio::detail::epoll_reactor::descriptor_state;
using TrySpeculative = bool (DescriptorState::*)[asio::detail::epoll_reactor::max_ops];
using Descriptor = int DescriptorState::*;
using RegisteredEvents = std::uint32_t DescriptorState::*;
using Reactor = asio::detail::epoll_reactor* DescriptorState::*;
using Mutex = asio::detail::conditionally_enabled_mutex DescriptorState::*;
using OpQueues = asio::detail::op_queue<asio::detail::reactor_op> (
    DescriptorState::*)[asio::detail::epoll_reactor::max_ops];

// The reactor keeps its per-descriptor state private. An explicit
// instantiation may name a private member, and the friend it defines hands
// the member pointer out.
TrySpeculative TrySpeculativeFlags();
Descriptor DescriptorNumber();
RegisteredEvents EventsRegistered();
Reactor ReactorOfState();
Mutex MutexOfState();
OpQueues OperationQueues();

template <TrySpeculative kFlags, Descriptor kDescriptor, RegisteredEvents kEvents, Reactor kReactor,
          Mutex kMutex, OpQueues kQueues>
struct ExposeDescriptorState {
  friend TrySpeculative TrySpeculativeFlags() { return kFlags; }
  friend Descriptor DescriptorNumber() { return kDescriptor; }
  friend RegisteredEvents EventsRegistered() { return kEvents; }
  friend Reactor ReactorOfState() { return kReactor; }
  friend Mutex MutexOfState() { return kMutex; }
  friend OpQueues OperationQueues() { return kQueues; }
};
template struct ExposeDescriptorState<
    &DescriptorState::try_speculative_, &DescriptorState::descriptor_,
    &DescriptorState::registered_events_, &DescriptorState::reactor_, &DescriptorState::mutex_,
    &DescriptorState::op_queue_>;

}  // namespace

void MarkReadExhausted(asio::detail::reactor::per_descriptor_data descriptor) {
  // Not for a descriptor the event loop could not register: no event would
  // ever set the flag again (sockets are always registered).
  if (descriptor != nullptr && descriptor->*EventsRegistered() != 0)
    (descriptor->*TrySpeculativeFlags())[asio::detail::reactor::read_op] = false;
}

int DescriptorOf(asio::detail::reactor::per_descriptor_data descriptor) {
  return descriptor->*DescriptorNumber();
}

asio::detail::reactor* ReactorOf(asio::detail::reactor::per_descriptor_data descriptor) {
  return descriptor != nullptr ? descriptor->*ReactorOfState() : nullptr;
}

void TakePendingReads(asio::detail::reactor::per_descriptor_data descriptor,
                      asio::detail::op_queue<asio::detail::reactor_op>& into) {
  if (descriptor == nullptr)
    return;
  asio::detail::conditionally_enabled_mutex::scoped_lock lock(descriptor->*MutexOfState());
  into.push((descriptor->*OperationQueues())[asio::detail::reactor::read_op]);
}

}  // namespace ostrel::draining_detail
