/*
 * Plays both ends of a connection in memory. A read is parked in the wire as one pending request
 * and completed by a handler posted to the event loop; a write appends to the wire's output in
 * steps cut by the faults. The streams share one FaultWire, so a take-over goes on at the same
 * read and write positions. New output, a hang-up and a close can each let a pending read
 * complete, and all three go through ScheduleRead. The wire must already be owned by a shared_ptr
 * when ServerSide is called or a read starts, since both use shared_from_this.
 */
#include "tests/support/fault_stream.h"

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <utility>

#include "net/read_sequence.h"

namespace ostrel::testing {
namespace {

// Lets every other ready task of the event loop run before going on.
asio::awaitable<void> Yield(asio::io_context::executor_type executor) {
  co_await asio::post(executor, asio::use_awaitable);
}

// Starts a read of up to `buf.size()` bytes and waits for it.
asio::awaitable<IoResult> AwaitRead(FaultWire& wire, std::span<char> buf) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(IoResult)>(
      [&wire, buf](auto handler) {
        // The handler is move-only; the read's callback is copyable.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        FaultWire::Read read;
        read.max = buf.size();
        // The count can be ignored: CompleteRead asks for at most `max` bytes, which is the
        // buffer's size. The buffer has to outlive the read.
        read.room = [buf](std::size_t) { return buf.data(); };
        read.done = [shared](std::error_code ec, std::size_t n) {
          std::move (*shared)(IoResult{ec, n});
        };
        read.id = wire.NextReadId();
        wire.StartRead(std::move(read));
      },
      asio::use_awaitable);
}

// Writes every byte of `bufs` one step at a time, each step after the other
// ready tasks have run.
asio::awaitable<IoResult> WriteInSteps(FaultWire& wire, std::span<const asio::const_buffer> bufs) {
  std::size_t total = 0;
  for (const asio::const_buffer& b : bufs)
    total += b.size();
  std::size_t done = 0;
  while (done < total) {
    co_await Yield(wire.executor());
    std::error_code ec;
    // `done` is also the count of bytes to skip. A failing step adds 0, so the result tells
    // exactly how many bytes reached the output.
    done += wire.TakeOutput(bufs, done, ec);
    if (ec)
      co_return IoResult{ec, done};
  }
  co_return IoResult{{}, done};
}

// The raw connection a handler takes over: the bytes read ahead, then the
// wire's.
class FaultTakenOverStream final : public ByteStream {
 public:
  FaultTakenOverStream(std::shared_ptr<FaultWire> wire, std::string buffered)
      : wire_(std::move(wire)), buffered_(std::move(buffered)) {
    wire_->StreamMade();
  }
  ~FaultTakenOverStream() override {
    // Destroying this stream closes the connection, which lets a read still pending complete as
    // aborted. The server's stream does not close in its destructor, because the connection may
    // live on in the stream taken over.
    Close();
    wire_->StreamGone();
  }

  asio::awaitable<Result<std::size_t>> ReadSome(std::span<char> buf) override {
    if (buf.empty())
      co_return std::size_t{0};
    // Replayed bytes do not pass through the wire, so neither read_size nor fail_read_at applies
    // to them.
    if (std::size_t n = buffered_.Take(buf); n > 0)
      co_return n;
    IoResult r = co_await AwaitRead(*wire_, buf);
    // This interface tells the end of the stream as a count of 0; other errors keep their code.
    if (r.ec == asio::error::eof)
      co_return std::size_t{0};
    if (r.ec)
      co_return Error(r.ec);
    co_return r.n;
  }
  asio::awaitable<Result<void>> Write(std::span<const char> bytes) override {
    asio::const_buffer buf(bytes.data(), bytes.size());
    // The span points at `buf` in this coroutine's frame, which stays alive while the write is
    // awaited.
    IoResult r = co_await WriteInSteps(*wire_, std::span<const asio::const_buffer>(&buf, 1));
    if (r.ec)
      co_return Error(r.ec.message());
    co_return Result<void>();
  }
  void Close() override { wire_->Close(); }

 private:
  std::shared_ptr<FaultWire> wire_;
  ReplayBytes buffered_;
};

class FaultServerStream final : public ServerStream {
 public:
  explicit FaultServerStream(std::shared_ptr<FaultWire> wire) : wire_(std::move(wire)) {
    wire_->StreamMade();
  }
  ~FaultServerStream() override { wire_->StreamGone(); }

  // Not a coroutine itself, so Use checks at the call, before the result is awaited.
  asio::awaitable<IoResult> ReadSome(std::span<char> buf) override {
    Use("ReadSome");
    return AwaitRead(*wire_, buf);
  }
  asio::awaitable<IoResult> Write(std::span<const asio::const_buffer> bufs) override {
    Use("Write");
    return WriteInSteps(*wire_, bufs);
  }
  // One step at once, without a yield. It may take fewer bytes than offered, and the caller has to
  // send the rest.
  std::size_t TryWrite(std::span<const asio::const_buffer> bufs, std::error_code& ec) override {
    Use("TryWrite");
    return wire_->TakeOutput(bufs, 0, ec);
  }
  void ParkRead(StreamEvents* events) override {
    Use("ParkRead");
    EventsRef ref(events);
    FaultWire::Read read;
    read.max = kParkReadBytes;
    // The buffer is asked for when bytes have arrived, so a read that waits holds none.
    read.room = [ref](std::size_t n) { return ref->ParkBuffer(n); };
    read.done = [ref](std::error_code ec, std::size_t n) { ref->OnParkRead(ec, n); };
    read.id = wire_->NextReadId();
    wire_->StartRead(std::move(read));
  }
  void WatchRead(std::span<char> buf, asio::cancellation_slot slot, StreamEvents* events) override {
    Use("WatchRead");
    EventsRef ref(events);
    FaultWire::Read read;
    read.max = buf.size();
    read.room = [buf](std::size_t) { return buf.data(); };
    read.done = [ref](std::error_code ec, std::size_t n) { ref->OnWatchRead(ec, n); };
    read.id = wire_->NextReadId();
    read.slot = slot;
    if (slot.is_connected()) {
      // The weak pointer keeps the slot's handler from holding the wire alive. The id makes a late
      // cancellation miss a newer read.
      slot.assign([wire = std::weak_ptr<FaultWire>(wire_), id = read.id](asio::cancellation_type) {
        if (std::shared_ptr<FaultWire> w = wire.lock())
          w->CancelRead(id);
      });
    }
    wire_->StartRead(std::move(read));
  }
  asio::awaitable<std::error_code> WaitWritable() override {
    Use("WaitWritable");
    co_await Yield(wire_->executor());
    std::error_code ec;
    // An empty buffer makes TakeOutput report a closed, shut or failed wire without taking bytes.
    // It returns before the fail_write_at check, so waiting does not set off that failure.
    asio::const_buffer nothing;
    wire_->TakeOutput(std::span<const asio::const_buffer>(&nothing, 1), 0, ec);
    co_return ec;
  }
  void ShutdownSend() override {
    Use("ShutdownSend");
    wire_->ShutdownSend();
  }
  void Close() override {
    Use("Close");
    wire_->Close();
  }
  // No sendfile: file bodies go through Write like every other byte.
  int SendfileFd() override { return -1; }
  std::unique_ptr<ByteStream> TakeOver(std::string buffered) override {
    Use("TakeOver");
    handed_over_ = true;
    wire_->NoteTakeOver();
    return std::make_unique<FaultTakenOverStream>(wire_, std::move(buffered));
  }

 private:
  // The server neither reads, writes nor closes a stream it handed over.
  void Use(const char* what) {
    if (handed_over_)
      wire_->NoteMisuse(std::string(what) + " on a stream that was taken over");
  }

  std::shared_ptr<FaultWire> wire_;
  bool handed_over_ = false;
};

}  // namespace

FaultWire::FaultWire(asio::io_context::executor_type executor, std::vector<ClientSend> script,
                     Faults faults)
    : executor_(std::move(executor)), script_(std::move(script)), faults_(faults) {
  // Sends that wait for nothing are in the input before the first read starts.
  ReleaseSends();
}

FaultWire::~FaultWire() = default;

std::unique_ptr<ServerStream> FaultWire::ServerSide() {
  if (server_side_made_)
    NoteMisuse("a second server side");
  server_side_made_ = true;
  return std::make_unique<FaultServerStream>(shared_from_this());
}

void FaultWire::NoteMisuse(std::string what) {
  // The first misuse is kept, since later ones may just follow from it.
  if (misuse_.empty())
    misuse_ = std::move(what);
}

// With fail_read_at 10, 7 bytes read, a read_size of 5 and 20 bytes waiting, 3 are deliverable:
// the read stops right at the failure point. The inner min keeps the unsigned subtraction from
// going below 0.
std::size_t FaultWire::Deliverable(std::size_t max) const {
  std::size_t n = std::min({max, faults_.read_size, input_.size() - read_pos_});
  if (faults_.fail_read_at)
    n = std::min(n, *faults_.fail_read_at - std::min(*faults_.fail_read_at, read_pos_));
  return n;
}

// Has to cover the same cases as CompleteRead, whose last branch reports the end of the stream
// without checking hung_up_.
bool FaultWire::ReadCanComplete() const {
  bool at_failure = faults_.fail_read_at && read_pos_ >= *faults_.fail_read_at;
  return closed_ || at_failure || Deliverable(1) > 0 || hung_up_;
}

bool FaultWire::WaitsForClient() const {
  return pending_ && !ReadCanComplete();
}

void FaultWire::HangUp() {
  hung_up_ = true;
  ScheduleRead();
}

void FaultWire::StartRead(Read read) {
  // The first read keeps its place and the new one is dropped; misuse() tells the test.
  if (pending_) {
    NoteMisuse("a read started while another was pending");
    return;
  }
  pending_ = std::move(read);
  ScheduleRead();
}

// Called whenever something may have changed for the pending read. completion_posted_ keeps at
// most one handler in the queue.
void FaultWire::ScheduleRead() {
  if (!pending_ || completion_posted_ || !ReadCanComplete())
    return;
  completion_posted_ = true;
  asio::post(executor_, [self = shared_from_this()] { self->CompleteRead(); });
}

void FaultWire::CompleteRead() {
  completion_posted_ = false;
  // CancelRead may have taken the read after this handler was posted. If a new read has started
  // since, this handler completes that one, as ScheduleRead posted no second.
  if (!pending_)
    return;
  // Moved out before `done` runs, so that `done` can start the next read without it counting as
  // two at once.
  Read read = std::move(*pending_);
  pending_.reset();
  read.slot.clear();
  // The order matters: a close wins over bytes still waiting, bytes before the failure point are
  // delivered before the reset, and the end of the stream comes last.
  if (closed_) {
    read.done(asio::error::operation_aborted, 0);
    return;
  }
  if (std::size_t n = Deliverable(read.max); n > 0) {
    std::memcpy(read.room(n), input_.data() + read_pos_, n);
    read_pos_ += n;
    CountCompletedRead();  // as a socket's read does
    read.done({}, n);
    return;
  }
  if (faults_.fail_read_at && read_pos_ >= *faults_.fail_read_at) {
    read_failed_ = true;
    read.done(asio::error::connection_reset, 0);
    return;
  }
  read.done(asio::error::eof, 0);
}

void FaultWire::CancelRead(unsigned id) {
  if (!pending_ || pending_->id != id)
    return;
  // Completed from the event loop, as a socket's cancelled read is.
  auto done = std::move(pending_->done);
  // Emptied now, so a new read may start before the posted abort runs.
  pending_.reset();
  asio::post(executor_, [done = std::move(done)] { done(asio::error::operation_aborted, 0); });
}

// With buffers of 5 and 7 bytes, a skip of 6 and a write_size of 4, the first buffer is passed
// over, the skip drops to 1, and 4 bytes are taken from the second, starting at its offset 1.
std::size_t FaultWire::TakeOutput(std::span<const asio::const_buffer> bufs, std::size_t skip,
                                  std::error_code& ec) {
  ec.clear();
  if (closed_ || send_shut_ || write_failed_) {
    ec = asio::error::broken_pipe;
    return 0;
  }
  std::size_t left = 0;
  for (const asio::const_buffer& b : bufs)
    left += b.size();
  left -= std::min(left, skip);
  if (left == 0)
    return 0;
  std::size_t room = faults_.write_size;
  // With fail_write_at 100 and 98 bytes written, this step takes 2. The next finds no room and
  // fails, and write_failed_ makes later calls fail too.
  if (faults_.fail_write_at)
    room =
        std::min(room, *faults_.fail_write_at - std::min(*faults_.fail_write_at, output_.size()));
  if (room == 0) {
    write_failed_ = true;
    ec = asio::error::broken_pipe;
    return 0;
  }
  std::size_t taken = 0;
  for (const asio::const_buffer& b : bufs) {
    if (skip >= b.size()) {
      skip -= b.size();
      continue;
    }
    std::size_t n = std::min(b.size() - skip, room - taken);
    output_.append(static_cast<const char*>(b.data()) + skip, n);
    skip = 0;
    taken += n;
    if (taken == room)
      break;
  }
  // The new output may hold the text the next send waits for, and the bytes that send adds may
  // complete a pending read.
  if (taken > 0) {
    ReleaseSends();
    ScheduleRead();
  }
  return taken;
}

void FaultWire::Close() {
  closed_ = true;
  ScheduleRead();
}

// Sends go out in script order, several at once if the output allows. The whole output is searched
// each time, so two neighbouring sends with the same `after` are released together.
void FaultWire::ReleaseSends() {
  while (next_send_ < script_.size() &&
         output_.find(script_[next_send_].after) != std::string::npos) {
    input_ += script_[next_send_].bytes;
    ++next_send_;
  }
}

}  // namespace ostrel::testing
