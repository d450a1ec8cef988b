/* A fault's signal frame names the trap and its error code, as the kernel's
   does: Wine's i386 fault handler tells a page fault from an illegal
   instruction by the trap number alone, and a write from a read by the error
   code. */
#include "probe.h"

enum { SIGILL_ = 4, SIGTRAP_ = 5, SIGSEGV_ = 11, SA_SIGINFO_ = 4, SA_RESTORER_ = 0x04000000 };

struct kernel_action {
  void (*handler)(int, void*, void*);
  unsigned long flags;
  void (*restorer)(void);
  unsigned long mask[2];
};

static volatile unsigned long resume_at, seen_signal, seen_trapno, seen_error;

/* ucontext: flags, link, stack (3 words), then the registers; TRAPNO is the
   13th, ERR the 14th, EIP the 15th. */
static void on_fault(int signal, void* info, void* context)
{
  unsigned long* registers = (unsigned long*)((char*)context + 20);
  (void)info;
  seen_signal = signal;
  seen_trapno = registers[12];
  seen_error = registers[13];
  registers[14] = resume_at;
}

void restore(void);
__asm__(".text\nrestore:\n movl $173, %eax\n int $0x80\n");

static int check(const char* name, unsigned long signal, unsigned long trapno, unsigned long error)
{
  int right = seen_signal == signal && seen_trapno == trapno && seen_error == error;
  say(right ? "ok    " : "WRONG ");
  say(name);
  say(": signal ");
  say_number((long)seen_signal);
  say(" trapno ");
  say_number((long)seen_trapno);
  say(" error ");
  say_number((long)seen_error);
  say("\n");
  seen_signal = seen_trapno = seen_error = 0;
  return right;
}

static int main_(void)
{
  struct kernel_action action = {on_fault, SA_SIGINFO_ | SA_RESTORER_, restore, {0, 0}};
  int all = 1;
  sys5(SYS_rt_sigaction, SIGSEGV_, (long)&action, 0, 8, 0);
  sys5(SYS_rt_sigaction, SIGILL_, (long)&action, 0, 8, 0);
  sys5(SYS_rt_sigaction, SIGTRAP_, (long)&action, 0, 8, 0);

  /* Page faults: error code bit 0 present, bit 1 write, bit 2 user. */
  __asm__ volatile("movl $1f, %0\n movl 0x10, %%eax\n 1:" : "=m"(resume_at) : : "eax", "memory");
  all &= check("read of an unmapped page", SIGSEGV_, 14, 4);
  __asm__ volatile("movl $1f, %0\n movl %%eax, 0x10\n 1:" : "=m"(resume_at) : : "memory");
  all &= check("write to an unmapped page", SIGSEGV_, 14, 6);
  __asm__ volatile("movl $1f, %0\n movl $restore, %%eax\n movb $0, (%%eax)\n 1:"
                   : "=m"(resume_at) : : "eax", "memory");
  all &= check("write to a read-only page", SIGSEGV_, 14, 7);
  /* A privileged instruction: general protection, error code 0. */
  __asm__ volatile("movl $1f, %0\n hlt\n 1:" : "=m"(resume_at) : : "memory");
  all &= check("privileged instruction", SIGSEGV_, 13, 0);
  __asm__ volatile("movl $1f, %0\n ud2\n 1:" : "=m"(resume_at) : : "memory");
  all &= check("undefined instruction", SIGILL_, 6, 0);
  __asm__ volatile("movl $1f, %0\n int3\n 1:" : "=m"(resume_at) : : "memory");
  all &= check("breakpoint", SIGTRAP_, 3, 0);
  return all ? 0 : 1;
}

void _start(void) { leave(main_()); }
