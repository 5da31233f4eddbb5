#include "platform/thread.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace pixmoor::platform {
namespace {

constexpr std::size_t kReportedNameBytes = 64;
constexpr std::size_t kKernelNameBytes = 15;
// Faults this far below the lowest usable stack address still count as an overflow: a
// large frame can jump past the guard pages.
constexpr std::uintptr_t kOverflowReach = 1 << 20;

// Read once outside the handler; sysconf is not one of the calls a handler may make.
const std::size_t page_size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

// The longest start of `name` that fits `limit` bytes without cutting a character.
std::string_view utf8_prefix(std::string_view name, std::size_t limit) {
  if (name.size() <= limit) return name;
  std::size_t length = limit;
  while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
  return name.substr(0, length);
}

// What the signal handler needs about its thread, filled in before any fault can happen.
// Trivially destructible, so reading it in the handler never runs initialisation code.
struct ThreadFacts {
  char name[kReportedNameBytes];
  std::uintptr_t stack_low;
};
constinit thread_local ThreadFacts current_facts{};

// Frees the thread's alternate signal stack when the thread ends.
class AlternateStack {
 public:
  // The stack the handler runs on, with an inaccessible page below it so that a handler
  // that overflows too faults instead of writing over other memory.
  void install() {
    if (memory_ != nullptr) return;
    const std::size_t page = page_size;
    const std::size_t usable =
        std::max<std::size_t>(64 * 1024, static_cast<std::size_t>(::sysconf(_SC_SIGSTKSZ)));
    const std::size_t total = usable + page;
    void* memory =
        ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;  // no report then, the crash itself still happens
    ::mprotect(memory, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + page;
    stack.ss_size = usable;
    if (::sigaltstack(&stack, nullptr) != 0) {
      ::munmap(memory, total);
      return;
    }
    memory_ = memory;
    size_ = total;
  }

  ~AlternateStack() {
    if (memory_ == nullptr) return;
    stack_t disable{};
    disable.ss_flags = SS_DISABLE;
    ::sigaltstack(&disable, nullptr);
    ::munmap(memory_, size_);
  }

 private:
  void* memory_ = nullptr;
  std::size_t size_ = 0;
};
thread_local AlternateStack current_alternate_stack;

struct sigaction previous_segv {};
struct sigaction previous_bus {};

void learn_stack_bounds(ThreadFacts& facts) {
  if (facts.stack_low != 0) return;
  pthread_attr_t attributes;
  if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return;
  void* low = nullptr;
  std::size_t size = 0;
  if (::pthread_attr_getstack(&attributes, &low, &size) == 0)
    facts.stack_low = reinterpret_cast<std::uintptr_t>(low);
  ::pthread_attr_destroy(&attributes);
}

void prepare_current_thread() {
  learn_stack_bounds(current_facts);
  current_alternate_stack.install();
}

void write_stderr(const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t put = ::write(STDERR_FILENO, text, left);
    if (put <= 0) return;
    text += put;
    left -= static_cast<std::size_t>(put);
  }
}

// Runs on the alternate stack; only async-signal-safe calls from here on.
void on_fault(int signal, siginfo_t* info, void*) {
  const ThreadFacts& facts = current_facts;
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  const bool overflow = facts.stack_low != 0 && address < facts.stack_low + page_size &&
                        address + kOverflowReach >= facts.stack_low;
  if (overflow) {
    write_stderr("\nthread '");
    write_stderr(facts.name[0] != '\0' ? facts.name : "<unnamed>");
    write_stderr("' has overflowed its stack\nfatal runtime error: stack overflow\n");
    ::abort();
  }
  // Not ours to report: put back whatever handled this before and return, so the
  // faulting instruction runs again and ends the process the usual way.
  ::sigaction(signal, signal == SIGSEGV ? &previous_segv : &previous_bus, nullptr);
}

void set_kernel_name(std::string_view name) {
  const std::string_view kept = utf8_prefix(name, kKernelNameBytes);
  char kernel_name[kKernelNameBytes + 1] = {};
  std::memcpy(kernel_name, kept.data(), kept.size());
  ::pthread_setname_np(::pthread_self(), kernel_name);
}

}  // namespace

void set_current_thread_name(std::string_view name) {
  const std::string_view kept = utf8_prefix(name, kReportedNameBytes - 1);
  std::memcpy(current_facts.name, kept.data(), kept.size());
  current_facts.name[kept.size()] = '\0';
  prepare_current_thread();
  if (::gettid() != ::getpid()) set_kernel_name(name);
}

void install_crash_handlers() {
  ::signal(SIGPIPE, SIG_IGN);
  prepare_current_thread();
  // Installed once: a second install would remember our own handler as the previous one.
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction action {};
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGSEGV, &action, &previous_segv);
    ::sigaction(SIGBUS, &action, &previous_bus);
  });
}

}  // namespace pixmoor::platform
