/* Starts a program and reports when its first page content reaches the screen.
 *
 *   paint_probe X Y RRGGBB TIMEOUT_MS PROGRAM [ARGS...]
 *
 * Takes the time, forks and execs PROGRAM, then reads the root window's pixel at
 * (X, Y) from the X server every 0.5 ms until it has the colour RRGGBB (each channel
 * within 2). Prints "paint_ms=<ms since exec> pid=<pid>" and then waits for the
 * program, exiting with its status: the caller measures the running program and ends
 * it. Without a window manager the window sits at (0, 0), so (X, Y) is window-relative.
 * Nothing in either program is instrumented; both are measured the same way. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static int close_to(unsigned long a, unsigned long b) {
    for (int shift = 0; shift < 24; shift += 8) {
        int d = (int)((a >> shift) & 0xff) - (int)((b >> shift) & 0xff);
        if (d < -2 || d > 2) return 0;
    }
    return 1;
}

int main(int argc, char **argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: paint_probe X Y RRGGBB TIMEOUT_MS PROGRAM [ARGS...]\n");
        return 2;
    }
    int x = atoi(argv[1]), y = atoi(argv[2]);
    unsigned long want = strtoul(argv[3], NULL, 16);
    double timeout = atof(argv[4]);
    Display *dpy = XOpenDisplay(NULL);
    if (!dpy) {
        fprintf(stderr, "paint_probe: cannot open the display\n");
        return 2;
    }
    Window root = DefaultRootWindow(dpy);
    double t0 = now_ms();
    pid_t pid = fork();
    if (pid < 0) return 2;
    if (pid == 0) {
        execvp(argv[5], argv + 5);
        _exit(127);
    }
    for (;;) {
        double t = now_ms() - t0;
        XImage *img = XGetImage(dpy, root, x, y, 1, 1, AllPlanes, ZPixmap);
        unsigned long px = img ? XGetPixel(img, 0, 0) & 0xffffff : 0;
        if (img) XDestroyImage(img);
        if (close_to(px, want)) {
            printf("paint_ms=%.1f pid=%d\n", t, (int)pid);
            fflush(stdout);
            break;
        }
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            fprintf(stderr, "paint_probe: the program ended before painting\n");
            return 2;
        }
        if (t > timeout) {
            fprintf(stderr, "paint_probe: no paint within %.0f ms (pixel %06lx)\n", timeout, px);
            kill(pid, SIGKILL);
            waitpid(pid, NULL, 0);
            return 3;
        }
        usleep(500);
    }
    XCloseDisplay(dpy);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
