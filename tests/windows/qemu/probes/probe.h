/* Freestanding i386 Linux: no libc, so nothing but the emulator (or the
   kernel) stands between these programs and the system call interface. */
#ifndef PROBE_H
#define PROBE_H

enum { SYS_exit = 1, SYS_write = 4, SYS_munmap = 91, SYS_clone = 120, SYS_rt_sigreturn = 173,
       SYS_rt_sigaction = 174, SYS_mmap2 = 192, SYS_gettid = 224, SYS_set_thread_area = 243,
       SYS_exit_group = 252 };

static inline long sys3(long n, long a, long b, long c)
{
  long r;
  __asm__ volatile("int $0x80" : "=a"(r) : "a"(n), "b"(a), "c"(b), "d"(c) : "memory");
  return r;
}

/* The sixth argument (%ebp) is always 0 here. */
static inline long sys5(long n, long a, long b, long c, long d, long e)
{
  long r;
  __asm__ volatile("push %%ebp; xor %%ebp, %%ebp; int $0x80; pop %%ebp"
                   : "=a"(r) : "a"(n), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e) : "memory");
  return r;
}

static inline long length_of(const char* s)
{
  long n = 0;
  while (s[n]) ++n;
  return n;
}

static inline void say(const char* s) { sys3(SYS_write, 1, (long)s, length_of(s)); }

static inline void say_number(long value)
{
  char text[16];
  int at = sizeof text;
  unsigned long magnitude = value < 0 ? -(unsigned long)value : (unsigned long)value;
  text[--at] = 0;
  do {
    text[--at] = (char)('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  if (value < 0) text[--at] = '-';
  say(text + at);
}

static inline __attribute__((noreturn)) void leave(int status)
{
  for (;;) sys3(SYS_exit_group, status, 0, 0);
}

#endif
