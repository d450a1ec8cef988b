/* Thread-local descriptors belong to their thread: a new thread's
   set_thread_area (here through clone's CLONE_SETTLS) leaves what %gs means
   in its creator alone, however often the creator reloads %gs (Wine's every
   signal return does). */
#include "probe.h"

struct user_desc {
  unsigned long entry_number, base_addr, limit, flags;
};

enum { SEG_32BIT = 1, LIMIT_IN_PAGES = 0x10, USEABLE = 0x40,
       THREAD_FLAGS = 0x100 | 0x200 | 0x400 | 0x800 | 0x10000 | 0x40000, CLONE_SETTLS_ = 0x80000 };

static unsigned long main_block[1] = {0x6d61696e};   /* what %gs:0 reads in the first thread */
static unsigned long thread_block[1] = {0x74687264}; /* and in the second */
static unsigned long thread_stack[4096];
volatile unsigned long thread_saw, thread_done;

static unsigned long gs_word(void)
{
  unsigned long value;
  __asm__ volatile("movl %%gs:0, %0" : "=r"(value));
  return value;
}

static void reload_gs(void) { __asm__ volatile("movw %%gs, %%ax\n movw %%ax, %%gs" : : : "eax"); }

static int check(const char* name, unsigned long got, unsigned long wanted)
{
  int right = got == wanted;
  say(right ? "ok    " : "WRONG ");
  say(name);
  say(right ? "\n" : ": the other thread's block\n");
  return right;
}

static int main_(void)
{
  struct user_desc mine = {(unsigned long)-1, (unsigned long)main_block, 0xfffff, SEG_32BIT | LIMIT_IN_PAGES | USEABLE};
  struct user_desc theirs;
  long status;
  int all = 1;
  if (sys3(SYS_set_thread_area, (long)&mine, 0, 0) != 0) {
    say("WRONG set_thread_area failed\n");
    return 1;
  }
  unsigned long selector = mine.entry_number * 8 + 3;
  __asm__ volatile("movw %w0, %%gs" : : "r"(selector));
  theirs = mine;
  theirs.base_addr = (unsigned long)thread_block;

  /* The new thread reads %gs:0 through the same selector, reports, and ends. */
  __asm__ volatile("int $0x80\n"
                   " test %%eax, %%eax\n jnz 1f\n"
                   " movl %%gs:0, %%eax\n movl %%eax, thread_saw\n movl $1, thread_done\n"
                   " movl $1, %%eax\n xorl %%ebx, %%ebx\n int $0x80\n"
                   "1:"
                   : "=a"(status)
                   : "a"(SYS_clone), "b"(THREAD_FLAGS | CLONE_SETTLS_), "c"(thread_stack + 4096), "d"(0),
                     "S"(&theirs), "D"(0)
                   : "memory");
  if (status < 0) {
    say("WRONG clone failed\n");
    return 1;
  }
  while (!thread_done) {
  }
  all &= check("the new thread reads its own block", thread_saw, thread_block[0]);
  all &= check("the first thread still reads its own block", gs_word(), main_block[0]);
  reload_gs();
  all &= check("and after reloading %gs", gs_word(), main_block[0]);
  return all ? 0 : 1;
}

void _start(void) { leave(main_()); }
