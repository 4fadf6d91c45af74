/* A network of the test's own: the calling thread (and every thread and
 * program it starts afterwards) moves into a new network namespace whose only
 * interface is the loopback, brought up. The engine listens on fixed ports
 * (5111 to 5116); in a namespace of its own a test can use them without
 * meeting another test, another run of the tests or anything else on the
 * machine. Usable from C and C++. */
#ifndef NUVARI_TEST_PRIVATE_NETWORK_H
#define NUVARI_TEST_PRIVATE_NETWORK_H

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

static inline int nuvari_test_write_file(const char* path, const char* text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = write(fd, text, strlen(text));
    close(fd);
    return n == (ssize_t)strlen(text) ? 0 : -1;
}

/* 0 on success; otherwise -1 with a reason in why (of size whySize). Without
 * the right to make a network namespace, a user namespace is made first, which
 * needs a process that has started no thread yet. */
static inline int nuvari_test_enter_private_network(char* why, size_t whySize) {
    if (unshare(CLONE_NEWNET) != 0) {
        uid_t uid = getuid();
        gid_t gid = getgid();
        char map[64];
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            snprintf(why, whySize, "no network namespace: %s", strerror(errno));
            return -1;
        }
        nuvari_test_write_file("/proc/self/setgroups", "deny");
        snprintf(map, sizeof map, "0 %u 1", (unsigned)uid);
        nuvari_test_write_file("/proc/self/uid_map", map);
        snprintf(map, sizeof map, "0 %u 1", (unsigned)gid);
        nuvari_test_write_file("/proc/self/gid_map", map);
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        snprintf(why, whySize, "no socket: %s", strerror(errno));
        return -1;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    int r = ioctl(fd, SIOCGIFFLAGS, &ifr);
    if (r == 0) {
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        r = ioctl(fd, SIOCSIFFLAGS, &ifr);
    }
    if (r != 0) snprintf(why, whySize, "loopback not up: %s", strerror(errno));
    close(fd);
    return r == 0 ? 0 : -1;
}

#ifdef __cplusplus
#include <string>

/* The same for C++ tests: an empty text on success, else the reason. */
inline std::string enterPrivateNetwork() {
    char why[256] = "";
    return nuvari_test_enter_private_network(why, sizeof why) == 0 ? std::string() : std::string(why);
}
#endif

#endif
