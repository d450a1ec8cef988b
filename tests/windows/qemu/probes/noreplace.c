/* MAP_FIXED_NOREPLACE maps at the address asked or fails with EEXIST: Wine
   reserves its address space with it and takes any other answer as a
   conflict. */
#include "probe.h"

enum { PROT_RW = 3, MAP_PRIVATE_ = 2, MAP_ANONYMOUS_ = 0x20, MAP_FIXED_NOREPLACE_ = 0x100000, EEXIST_ = 17,
       PAGE = 4096 };

static long map(long address, long length, long flags)
{
  return sys5(SYS_mmap2, address, length, PROT_RW, MAP_PRIVATE_ | MAP_ANONYMOUS_ | flags, -1);
}

static int check(const char* name, long got, long wanted)
{
  int right = got == wanted;
  say(right ? "ok    " : "WRONG ");
  say(name);
  say(": ");
  say_number(got);
  say(", wanted ");
  say_number(wanted);
  say("\n");
  return right;
}

static int main_(void)
{
  int all = 1;
  /* Three pages, the middle one then given back: a hole between two mappings. */
  long base = map(0, 3 * PAGE, 0);
  long hole = base + PAGE;
  sys3(SYS_munmap, hole, PAGE, 0);
  all &= check("over a mapped page", map(base, PAGE, MAP_FIXED_NOREPLACE_), -EEXIST_);
  all &= check("partly over a mapped page", map(hole, 2 * PAGE, MAP_FIXED_NOREPLACE_), -EEXIST_);
  all &= check("into the hole, by its offset from base", map(hole, PAGE, MAP_FIXED_NOREPLACE_) - base, PAGE);
  return all ? 0 : 1;
}

void _start(void) { leave(main_()); }
