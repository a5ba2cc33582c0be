#include "logs/module_log.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <vector>

#include <vorn/error_text.h>

#include "logs/host_log.h"

namespace vorn::serve {

// What a worker sends before the text of each line, in the same write.
struct LineHeader {
  int32_t priority;  // facility | level
  int32_t pid;
  int64_t seconds;   // when the module logged it
  int32_t micros;
  uint32_t length;   // of the text that follows
};

// The counters at the front of a ring's memory, each written by one side on
// a cache line of its own; the records (LineHeader and text, in a row,
// wrapping at the end) follow at kControlBytes. The counters are bytes from
// the start: the worker's head, the sink's tail.
struct RingControl {
  uint64_t magic;
  uint64_t capacity;
  alignas(64) std::atomic<uint64_t> head;  // the worker's
  alignas(64) std::atomic<uint64_t> tail;  // the sink's
  // The sink's: it is about to wait on the ring's pipe (the worker that
  // puts a record in clears it and writes a byte there).
  std::atomic<uint32_t> sleeping;
  // The sink's: how many of the worker's lines it has taken from the socket.
  std::atomic<uint64_t> overflow_taken;
};

namespace {

constexpr size_t kControlBytes = 4096;
static_assert(sizeof(RingControl) <= kControlBytes);
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);
constexpr uint64_t kRingMagic = 0x31676e69722d6c6dULL;
// The priority of the record that hands a ring over (with its memory file
// and the reading end of its pipe); it has no text.
constexpr int32_t kRingRecord = -1;
constexpr size_t kSmallestRing = 4096, kLargestRing = size_t{64} << 20;

// The worker's side: where its lines go (-1: the system log) and its pid.
int sink_fd = -1;
int32_t sink_pid = 0;

// The worker's ring, its pipe's writing end, and how many lines the worker
// sent on the socket instead; the mutex orders the lines of a module's
// threads.
struct WorkerRing {
  RingControl* control = nullptr;
  char* data = nullptr;
  uint64_t capacity = 0;
  int pipe = -1;
  uint64_t overflow_sent = 0;
};
WorkerRing ring;
std::mutex ring_mu;

// The longest record (header and text) a worker sends: a longer text is
// cut. Far below half the socket's buffer, so that each record goes in one
// piece of the stream and records of several workers never mix.
constexpr size_t kMaxRecord = 16 * 1024;
// What the thread reads at once; after a read that brought less than
// kBusyRead, or lines from a ring, it waits kGather for more, so that a
// worker's next lines find it not waiting and cost the worker no wake-up.
constexpr size_t kReadSize = 1 << 20;
constexpr size_t kBusyRead = 64 * 1024;
constexpr auto kGather = std::chrono::microseconds(300);

// How often a file that refused a write is tried again.
constexpr std::chrono::seconds kRetry{1};

const char* const kLevels[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
const char* const kFacilities[] = {"kern",   "user",   "mail",   "daemon", "auth",   "syslog", "lpr",    "news",
                                   "uucp",   "cron",   "authpriv", "ftp",  "ntp",    "security", "console",
                                   "solaris-cron", "local0", "local1", "local2", "local3", "local4", "local5",
                                   "local6", "local7"};

void AppendNumber(std::string* out, long long value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out->append(digits, end);
}

// Copies `size` bytes at `offset` of a ring of `capacity` bytes at `data`,
// in or out, across its end.
void CopyOut(const char* data, uint64_t capacity, uint64_t offset, char* to, size_t size) {
  const size_t at = static_cast<size_t>(offset & (capacity - 1));
  const size_t first = std::min(size, static_cast<size_t>(capacity) - at);
  std::memcpy(to, data + at, first);
  std::memcpy(to + first, data, size - first);
}
void CopyIn(char* data, uint64_t capacity, uint64_t offset, const char* from, size_t size) {
  const size_t at = static_cast<size_t>(offset & (capacity - 1));
  const size_t first = std::min(size, static_cast<size_t>(capacity) - at);
  std::memcpy(data + at, from, first);
  std::memcpy(data, from + first, size - first);
}

// A child of the worker (fork) has no ring (the mapping is not inherited):
// its lines take the socket.
void ForkPrepare() { ring_mu.lock(); }
void ForkParent() { ring_mu.unlock(); }
void ForkChild() {
  if (ring.pipe >= 0) close(ring.pipe);
  ring = WorkerRing();
  sink_pid = static_cast<int32_t>(getpid());
  ring_mu.unlock();
}

// Makes the worker's ring and hands it to the sink on `fd`; false (and no
// ring) when it cannot.
bool MakeRing(int fd, size_t bytes) {
  if (bytes < kSmallestRing || bytes > kLargestRing || (bytes & (bytes - 1)) != 0) return false;
  const size_t total = kControlBytes + bytes;
  vorn::UniqueFd memory(memfd_create("vorn-module-log", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!memory || ftruncate(memory.get(), static_cast<off_t>(total)) != 0 ||
      fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    return false;
  }
  void* map = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, memory.get(), 0);
  if (map == MAP_FAILED) return false;
  madvise(map, total, MADV_DONTFORK);
  auto* control = new (map) RingControl();
  control->magic = kRingMagic;
  control->capacity = bytes;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    munmap(map, total);
    return false;
  }
  vorn::UniqueFd reading(ends[0]);
  LineHeader header{kRingRecord, sink_pid, 0, 0, 0};
  iovec part{&header, sizeof header};
  alignas(cmsghdr) char room[CMSG_SPACE(2 * sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = room;
  message.msg_controllen = sizeof room;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(2 * sizeof(int));
  const int passed[2] = {memory.get(), reading.get()};
  std::memcpy(CMSG_DATA(c), passed, sizeof passed);
  ssize_t sent;
  do {
    sent = sendmsg(fd, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof header)) {
    close(ends[1]);
    munmap(map, total);
    return false;
  }
  ring.control = control;
  ring.data = static_cast<char*>(map) + kControlBytes;
  ring.capacity = bytes;
  ring.pipe = ends[1];
  static const bool registered = pthread_atfork(ForkPrepare, ForkParent, ForkChild) == 0;
  (void)registered;
  return true;
}

// Puts one record in the worker's ring; false when its lines take the
// socket for now (lines of the socket not yet taken, or no room within
// kRoomWait). Under ring_mu.
bool PutInRing(const char* record, size_t size) {
  RingControl* control = ring.control;
  if (size > ring.capacity) return false;
  if (control->overflow_taken.load(std::memory_order_acquire) != ring.overflow_sent) return false;
  const uint64_t head = control->head.load(std::memory_order_relaxed);
  std::chrono::steady_clock::time_point give_up{};
  while (ring.capacity - (head - control->tail.load(std::memory_order_acquire)) < size) {
    const auto now = std::chrono::steady_clock::now();
    if (give_up == std::chrono::steady_clock::time_point{}) {
      give_up = now + kRoomWait;
    } else if (now >= give_up) {
      return false;
    }
    const timespec pause{0, 100 * 1000};
    nanosleep(&pause, nullptr);
  }
  CopyIn(ring.data, ring.capacity, head, record, size);
  control->head.store(head + size, std::memory_order_release);
  // Against the sink's "sleeping, then look at the head once more".
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (control->sleeping.load(std::memory_order_relaxed) != 0 && control->sleeping.exchange(0) != 0) {
    const char byte = 0;
    ssize_t ignored = write(ring.pipe, &byte, 1);
    (void)ignored;
  }
  return true;
}

}  // namespace

void SendModuleLinesTo(int fd, size_t ring_bytes) {
  sink_fd = fd;
  sink_pid = static_cast<int32_t>(getpid());
  if (ring_bytes != 0) MakeRing(fd, ring_bytes);
}

bool SendModuleLine(int priority, const char* format, va_list args) {
  if (sink_fd < 0) return false;
  const int saved_errno = errno;
  if ((LOG_MASK(LOG_PRI(priority)) & setlogmask(0)) == 0) return true;  // masked, as syslog() would
  if ((priority & LOG_FACMASK) == 0) priority |= LOG_USER;
  timeval now{};
  gettimeofday(&now, nullptr);
  LineHeader header{priority, sink_pid, now.tv_sec, static_cast<int32_t>(now.tv_usec), 0};
  char small[2048];
  std::vector<char> large;
  char* data = small;
  va_list again;
  va_copy(again, args);
  errno = saved_errno;  // for %m
  int n = std::vsnprintf(small + sizeof header, sizeof small - sizeof header, format, args);
  if (n < 0) n = 0;
  size_t size = sizeof header + static_cast<size_t>(n);
  if (size >= sizeof small) {
    size = std::min(size, kMaxRecord);
    large.resize(size + 1);
    data = large.data();
    errno = saved_errno;
    std::vsnprintf(data + sizeof header, size + 1 - sizeof header, format, again);
  }
  va_end(again);
  header.length = static_cast<uint32_t>(size - sizeof header);
  std::memcpy(data, &header, sizeof header);
  std::lock_guard<std::mutex> lock(ring_mu);
  if (ring.control != nullptr && PutInRing(data, size)) {
    errno = saved_errno;
    return true;
  }
  ssize_t sent;
  do {
    sent = send(sink_fd, data, size, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  const bool ok = sent == static_cast<ssize_t>(size);
  if (ok && ring.control != nullptr) ++ring.overflow_sent;
  if (!ok) {  // the front end is gone: the system log from now on
    sink_fd = -1;
    ring.control = nullptr;
  }
  errno = saved_errno;
  return ok;
}

// A worker's ring as the sink holds it: mapped, with the reading end of its
// pipe (at its end the worker is gone) and the sink's own copy of the tail.
struct SinkRing {
  int32_t pid = 0;
  RingControl* control = nullptr;
  const char* data = nullptr;
  uint64_t capacity = 0;
  size_t mapped = 0;
  vorn::UniqueFd pipe;
  uint64_t tail = 0;
  uint64_t overflow_taken = 0;
  bool ended = false;
  ~SinkRing() {
    if (control != nullptr) munmap(control, mapped);
  }
};

ModuleLogSink::ModuleLogSink(std::string path, std::string system_log)
    : path_(std::move(path)), system_log_(std::move(system_log)) {}

ModuleLogSink::~ModuleLogSink() { Stop(); }

bool ModuleLogSink::Open(std::string* error) {
  int sv[2];
  // A stream, not datagrams: the system bounds a datagram socket's queue
  // to a few lines (net.unix.max_dgram_qlen), a stream only to its bytes.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    *error = vorn::ErrorText("socketpair for the module log", errno);
    return false;
  }
  reader_.reset(sv[0]);
  worker_.reset(sv[1]);
  shutdown(worker_.get(), SHUT_RD);
  shutdown(reader_.get(), SHUT_WR);
  // Room for the lines that come while the thread writes a batch out (the
  // system caps it at twice net.core.wmem_max).
  int room = 8 * 1024 * 1024;
  setsockopt(worker_.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  fcntl(reader_.get(), F_SETFL, fcntl(reader_.get(), F_GETFL) | O_NONBLOCK);
  wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) {
    *error = vorn::ErrorText("eventfd for the module log", errno);
    return false;
  }
  return true;
}

void ModuleLogSink::Start(vorn::UniqueFd file) {
  file_ = std::move(file);
  thread_ = std::thread(&ModuleLogSink::Run, this);
}

void ModuleLogSink::Reopen(vorn::UniqueFd file) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!file_) {
    file_ = std::move(file);
  } else if (file.get() != file_.get()) {
    dup3(file.get(), file_.get(), O_CLOEXEC);
  }
  next_try_ = Clock::time_point();  // a new file is tried at once
}

void ModuleLogSink::Stop() {
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  ssize_t ignored = write(wake_.get(), &one, sizeof one);
  (void)ignored;
  thread_.join();
}

uint64_t ModuleLogSink::written() const {
  std::lock_guard<std::mutex> lock(mu_);
  return written_;
}

uint64_t ModuleLogSink::dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

void ModuleLogSink::Run() {
  space_.resize(kReadSize + kMaxRecord);
  bool stopping = false, open = true;
  std::vector<pollfd> polls;
  // Waits up to `timeout` (negative: for ever) for the socket, Stop() or a
  // ring's pipe; empties the pipes, lets go the rings whose worker ended.
  auto wait = [&](const timespec* timeout) {
    polls.clear();
    polls.push_back({wake_.get(), POLLIN, 0});
    if (open) polls.push_back({reader_.get(), POLLIN, 0});
    const size_t first_ring = polls.size();
    for (const auto& r : rings_) polls.push_back({r->pipe.get(), POLLIN, 0});
    if (ppoll(polls.data(), polls.size(), timeout, nullptr) <= 0) return;
    if (polls[0].revents != 0) stopping = true;  // drain, then end
    for (size_t i = first_ring; i < polls.size(); ++i) {
      if (polls[i].revents == 0) continue;
      SinkRing* r = rings_[i - first_ring].get();
      char bytes[64];
      ssize_t n;
      while ((n = read(r->pipe.get(), bytes, sizeof bytes)) > 0) {
      }
      if (n == 0 || (polls[i].revents & (POLLHUP | POLLERR)) != 0) r->ended = true;
    }
    DropEnded(false);
  };
  for (;;) {
    size_t got = 0, took = 0;
    if (open) open = ReadSocket(&got);
    for (const auto& r : rings_) took += Drain(r.get());
    const bool came = took > 0 || got > 0, busy = got >= kBusyRead;
    if (buffer_.size() >= kFlushBytes) Flush();
    if (!open) break;  // every worker is gone
    if (came) {
      if (!busy && !stopping) {
        const timespec gather{0, std::chrono::nanoseconds(kGather).count()};
        wait(&gather);
      }
      continue;
    }
    // Nothing is waiting: out with what has come.
    const bool flushed = buffer_.empty() || Flush();
    if (stopping) break;
    // Asleep from here on, unless a ring took a record meanwhile.
    bool pending = false;
    for (const auto& r : rings_) r->control->sleeping.store(1);
    for (const auto& r : rings_) pending = pending || r->control->head.load() != r->tail;
    if (!pending) {
      const timespec second{1, 0};
      wait(flushed ? nullptr : &second);
    }
    for (const auto& r : rings_) r->control->sleeping.store(0, std::memory_order_relaxed);
  }
  DropEnded(true);  // what the rings still hold
  if (!buffer_.empty()) Flush();
  if (!buffer_.empty() || dropped_untold_ > 0) {
    LogEvent(LOG_ERR, "serve: the module log " + path_ + " could not be written at the end: " +
                          std::to_string(std::count(buffer_.begin(), buffer_.end(), '\n') + dropped_untold_) +
                          " lines lost");
  }
}

bool ModuleLogSink::ReadSocket(size_t* got) {
  iovec part{space_.data() + have_, space_.size() - have_};
  alignas(cmsghdr) char room[CMSG_SPACE(8 * sizeof(int))];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = room;
  message.msg_controllen = sizeof room;
  ssize_t n;
  do {
    n = recvmsg(reader_.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  *got = 0;
  if (n == 0) return false;
  if (n < 0) return true;  // nothing waits
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      passed_.emplace_back(fd);
    }
  }
  *got = static_cast<size_t>(n);
  have_ += static_cast<size_t>(n);
  size_t at = 0;
  LineHeader header;
  while (have_ - at >= sizeof header) {
    std::memcpy(&header, space_.data() + at, sizeof header);
    const size_t record = sizeof header + header.length;
    if (record > kMaxRecord) {  // no worker sends that: the stream is lost
      have_ = at = 0;
      break;
    }
    if (have_ - at < record) break;
    if (header.priority == kRingRecord) {
      // Its descriptors came with its bytes, after those of the records
      // before it.
      if (passed_.size() >= 2) {
        vorn::UniqueFd memory = std::move(passed_[0]), pipe = std::move(passed_[1]);
        passed_.erase(passed_.begin(), passed_.begin() + 2);
        AddRing(header.pid, std::move(memory), std::move(pipe));
      }
    } else {
      TakeFromSocket(header, space_.data() + at + sizeof header);
    }
    at += record;
  }
  std::memmove(space_.data(), space_.data() + at, have_ - at);
  have_ -= at;
  return true;
}

void ModuleLogSink::AddRing(int32_t pid, vorn::UniqueFd memory, vorn::UniqueFd pipe) {
  // A worker of the same pid has ended (its pid was taken again): its lines
  // come first.
  for (auto& r : rings_) r->ended = r->ended || r->pid == pid;
  DropEnded(false);
  struct stat st;
  const int seals = fcntl(memory.get(), F_GET_SEALS);
  auto ring = std::make_unique<SinkRing>();
  ring->pid = pid;
  ring->pipe = std::move(pipe);
  if (fstat(memory.get(), &st) == 0 && seals >= 0 && (seals & F_SEAL_SHRINK) != 0 &&
      st.st_size > static_cast<off_t>(kControlBytes)) {
    ring->mapped = static_cast<size_t>(st.st_size);
    void* map = mmap(nullptr, ring->mapped, PROT_READ | PROT_WRITE, MAP_SHARED, memory.get(), 0);
    if (map != MAP_FAILED) ring->control = static_cast<RingControl*>(map);
  }
  const RingControl* control = ring->control;
  if (control == nullptr || control->magic != kRingMagic || control->capacity + kControlBytes != ring->mapped ||
      (control->capacity & (control->capacity - 1)) != 0) {
    LogEvent(LOG_ERR, "serve: the module log ring of worker " + std::to_string(pid) +
                          " cannot be read; its lines up to its socket's are lost");
    return;
  }
  ring->capacity = control->capacity;
  ring->data = reinterpret_cast<const char*>(control) + kControlBytes;
  ring->tail = control->tail.load(std::memory_order_acquire);
  ring->overflow_taken = control->overflow_taken.load(std::memory_order_relaxed);
  rings_.push_back(std::move(ring));
}

size_t ModuleLogSink::Drain(SinkRing* r) {
  const uint64_t head = r->control->head.load(std::memory_order_acquire);
  size_t taken = 0;
  std::vector<char> wrapped;
  while (r->tail != head) {
    LineHeader header;
    const uint64_t left = head - r->tail;
    if (left > r->capacity || left < sizeof header) break;
    CopyOut(r->data, r->capacity, r->tail, reinterpret_cast<char*>(&header), sizeof header);
    const size_t record = sizeof header + header.length;
    if (record > kMaxRecord || record > left) break;
    const size_t at = static_cast<size_t>((r->tail + sizeof header) & (r->capacity - 1));
    const char* text = r->data + at;
    if (at + header.length > r->capacity) {
      wrapped.resize(header.length);
      CopyOut(r->data, r->capacity, r->tail + sizeof header, wrapped.data(), header.length);
      text = wrapped.data();
    }
    Take(header, text);
    r->tail += record;
    r->control->tail.store(r->tail, std::memory_order_release);
    ++taken;
  }
  if (r->tail != head) {  // not records: what is left cannot be read
    LogEvent(LOG_ERR, "serve: the module log ring of worker " + std::to_string(r->pid) + " is damaged; " +
                          std::to_string(head - r->tail) + " bytes of it skipped");
    r->tail = head;
    r->control->tail.store(head, std::memory_order_release);
  }
  return taken;
}

void ModuleLogSink::DropEnded(bool all) {
  for (auto it = rings_.begin(); it != rings_.end();) {
    if (all || (*it)->ended) {
      Drain(it->get());
      it = rings_.erase(it);
    } else {
      ++it;
    }
  }
}

void ModuleLogSink::TakeFromSocket(const LineHeader& header, const char* text) {
  // A worker with a ring sends on the socket only when the ring is full or
  // the sink has not taken its socket's lines yet: the ring's come first.
  for (const auto& r : rings_) {
    if (r->pid != header.pid) continue;
    Drain(r.get());
    Take(header, text);
    r->control->overflow_taken.store(++r->overflow_taken, std::memory_order_release);
    return;
  }
  Take(header, text);
}

void ModuleLogSink::Take(const LineHeader& header, const char* text) {
  size_t length = header.length;
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\0')) --length;
  if (LOG_PRI(header.priority) <= LOG_NOTICE) Forward(header.priority, header.pid, text, length, header.seconds);
  if (failing_since_ != 0 && buffer_.size() >= kHeldBytes) {
    std::lock_guard<std::mutex> lock(mu_);
    ++dropped_;
    ++dropped_untold_;
    return;
  }
  AppendStamp(header.seconds, header.micros / 1000);
  buffer_ += " vorn-webapi[";
  AppendNumber(&buffer_, header.pid);
  buffer_ += "] ";
  const int facility = LOG_FAC(header.priority);
  if (facility >= 0 && facility < static_cast<int>(std::size(kFacilities))) {
    buffer_ += kFacilities[facility];
  } else {
    AppendNumber(&buffer_, facility);
  }
  buffer_ += '.';
  buffer_ += kLevels[LOG_PRI(header.priority)];
  buffer_ += ": ";
  const size_t at = buffer_.size();
  buffer_.append(text, length);
  // One line in the file whatever the text holds.
  std::replace_if(buffer_.begin() + static_cast<std::ptrdiff_t>(at), buffer_.end(),
                  [](char c) { return c == '\n' || c == '\r'; }, ' ');
  buffer_ += '\n';
}

void ModuleLogSink::AppendStamp(time_t seconds, int millis) {
  if (seconds != stamp_second_) {
    tm local{};
    localtime_r(&seconds, &local);
    strftime(stamp_, sizeof stamp_, "%Y-%m-%dT%H:%M:%S", &local);
    strftime(zone_, sizeof zone_, "%z", &local);
    stamp_second_ = seconds;
  }
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03d", std::clamp(millis, 0, 999));
  buffer_ += stamp_;
  buffer_ += fraction;
  buffer_ += zone_;
}

bool ModuleLogSink::Flush() {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = Clock::now();
  if (failing_since_ != 0 && now < next_try_) return false;
  const off_t end = lseek(file_.get(), 0, SEEK_END);
  size_t done = 0;
  int err = 0;
  while (done < buffer_.size()) {
    ssize_t w = write(file_.get(), buffer_.data() + done, buffer_.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      err = w < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<size_t>(w);
  }
  // Whole lines only: a line the file took in part is taken back.
  size_t kept = done;
  if (done < buffer_.size()) {
    size_t last = done == 0 ? std::string::npos : buffer_.rfind('\n', done - 1);
    kept = last == std::string::npos ? 0 : last + 1;
    if (kept < done && end >= 0 && ftruncate(file_.get(), end + static_cast<off_t>(kept)) != 0) kept = done;
  }
  written_ += static_cast<uint64_t>(std::count(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(kept), '\n'));
  buffer_.erase(0, kept);
  if (err != 0) {
    next_try_ = now + kRetry;
    if (failing_since_ == 0) {
      failing_since_ = time(nullptr);
      failure_errno_ = err;
      LogEvent(LOG_ERR, vorn::ErrorText("serve: cannot write the module log " + path_, err) +
                            "; its lines are held in memory (up to " + std::to_string(kHeldBytes >> 20) +
                            " MiB) until it can be written, further ones dropped and counted");
    }
    return false;
  }
  if (failing_since_ != 0) {
    const std::string note =
        vorn::ErrorText("serve: the module log " + path_ + " could not be written for " +
                            std::to_string(time(nullptr) - failing_since_) + " s",
                        failure_errno_) +
        (dropped_untold_ > 0 ? ": " + std::to_string(dropped_untold_) + " lines dropped" : ": no line lost");
    LogEvent(dropped_untold_ > 0 ? LOG_WARNING : LOG_NOTICE, note);
    timeval stamp{};
    gettimeofday(&stamp, nullptr);
    AppendStamp(stamp.tv_sec, static_cast<int>(stamp.tv_usec / 1000));
    // The server's own line, in the form of the others (its facility is
    // LOG_USER, as in the system log).
    buffer_ += " vorn-webapi[" + std::to_string(getpid()) + "] user.warning: " + note + "\n";
    ssize_t ignored = write(file_.get(), buffer_.data(), buffer_.size());
    (void)ignored;
    buffer_.clear();
    failing_since_ = 0;
    dropped_untold_ = 0;
  }
  return true;
}

void ModuleLogSink::Forward(int priority, long pid, const char* text, size_t size, time_t when) {
  // As syslog() would have sent it from the worker.
  system_log_.Send(priority, "vorn-webapi", pid, std::string_view(text, size), when);
}

}  // namespace vorn::serve
