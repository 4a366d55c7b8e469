/* Writes to standard output the seccomp filter, as the BPF program bwrap's
   --seccomp takes, that gnome-desktop applies to the thumbnailers it runs:
   everything allowed but the calls a thumbnailer has no business making
   (the kernel log, accounting, namespaces and mounts, NUMA and profiling
   calls, ptrace, another personality, faking terminal input), which fail
   with EPERM, and sockets of families other than local, IPv4, IPv6 and
   netlink, which fail with EAFNOSUPPORT. */
#define _GNU_SOURCE /* CLONE_NEWUSER */
#include <errno.h>
#include <sched.h>
#include <seccomp.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

int main(void) {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == NULL) return 1;
  const int refused[] = {
      SCMP_SYS(syslog),        SCMP_SYS(uselib),        SCMP_SYS(personality),
      SCMP_SYS(acct),          SCMP_SYS(modify_ldt),    SCMP_SYS(quotactl),
      SCMP_SYS(move_pages),    SCMP_SYS(mbind),         SCMP_SYS(get_mempolicy),
      SCMP_SYS(set_mempolicy), SCMP_SYS(migrate_pages), SCMP_SYS(unshare),
      SCMP_SYS(mount),         SCMP_SYS(pivot_root),    SCMP_SYS(perf_event_open),
      SCMP_SYS(ptrace)};
  int status = 0;
  for (size_t i = 0; i < sizeof refused / sizeof refused[0]; i++) {
    status |= seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), refused[i], 0);
  }
  status |= seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                             SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_NEWUSER, CLONE_NEWUSER));
  status |= seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioctl), 1,
                             SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, (scmp_datum_t)TIOCSTI));
  for (int family = 0; family <= AF_MAX; family++) {
    if (family == AF_UNIX || family == AF_INET || family == AF_INET6 || family == AF_NETLINK) {
      continue;
    }
    status |= seccomp_rule_add(filter, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), 1,
                               family < AF_MAX ? SCMP_A0(SCMP_CMP_EQ, (scmp_datum_t)family)
                                               : SCMP_A0(SCMP_CMP_GE, (scmp_datum_t)AF_MAX));
  }
  if (status == 0) status = seccomp_export_bpf(filter, 1);
  seccomp_release(filter);
  if (status != 0) fprintf(stderr, "seccomp_filter: the filter could not be made (%d)\n", status);
  return status == 0 ? 0 : 1;
}
