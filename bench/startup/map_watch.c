// Starts a program and tells when its top-level windows are mapped, for the
// start-up benchmark.
//
//   map_watch TIMEOUT_MS WIDTHxHEIGHT -- PROGRAM [ARG...]
//
// Watches the X display's root window before it starts PROGRAM (in a process
// group of its own), then prints one line per mapped top-level window:
// "<ms since the exec> <width>x<height>"; the program's own output goes to
// standard error. It stops the program (SIGTERM to its
// group, SIGKILL after 3 s) and exits 0 once a window of the given size has
// been mapped, or exits 1 when the time is up or the program ended first.
#define _GNU_SOURCE
#include <X11/Xlib.h>

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

static void stop(pid_t pid)
{
    kill(-pid, SIGTERM);
    for (int i = 0; i < 300; ++i) {
        if (waitpid(pid, NULL, WNOHANG) == pid)
            return;
        usleep(10000);
    }
    kill(-pid, SIGKILL);
    waitpid(pid, NULL, 0);
}

int main(int argc, char** argv)
{
    int width = 0, height = 0;
    if (argc < 5 || strcmp(argv[3], "--") != 0 || sscanf(argv[2], "%dx%d", &width, &height) != 2) {
        fprintf(stderr, "usage: %s TIMEOUT_MS WIDTHxHEIGHT -- PROGRAM [ARG...]\n", argv[0]);
        return 2;
    }
    double timeout = atof(argv[1]);
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "map_watch: cannot open the display\n");
        return 2;
    }
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);

    double started = now_ms();
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        close(ConnectionNumber(display));
        dup2(2, 1); // standard output carries the map lines only
        execvp(argv[4], argv + 4);
        _exit(127);
    }
    setpgid(pid, pid);

    int found = 0;
    struct pollfd ready = {ConnectionNumber(display), POLLIN, 0};
    while (!found && now_ms() - started < timeout) {
        if (!XPending(display)) {
            if (waitpid(pid, NULL, WNOHANG) == pid) {
                fprintf(stderr, "map_watch: the program ended first\n");
                return 1;
            }
            poll(&ready, 1, 50);
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != MapNotify || event.xmap.override_redirect)
            continue;
        double at = now_ms() - started;
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, event.xmap.window, &attributes))
            continue;
        printf("%.1f %dx%d\n", at, attributes.width, attributes.height);
        fflush(stdout);
        found = attributes.width == width && attributes.height == height;
    }
    stop(pid);
    XCloseDisplay(display);
    return found ? 0 : 1;
}
