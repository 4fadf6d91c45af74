/* A status area for tests on a display of their own: it takes the system
 * tray's selection of screen 0 (_NET_SYSTEM_TRAY_S0) and announces itself as
 * a tray manager does, so that applications find a tray, and it prints a line
 * for every icon that asks to dock ("dock WINDOW"). It draws nothing and
 * embeds nothing. It prints "ready" once it holds the selection, and ends
 * when its display goes or at SIGTERM. */
#include <X11/Xlib.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "fake-tray: no display\n");
        return 1;
    }
    const Window root = DefaultRootWindow(display);
    const Window manager = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
    const Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
    const Atom opcode = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
    XSetSelectionOwner(display, selection, manager, CurrentTime);
    if (XGetSelectionOwner(display, selection) != manager) {
        fprintf(stderr, "fake-tray: another tray holds the selection\n");
        return 1;
    }
    /* The announcement that tells waiting icons a tray has come. */
    XEvent announce;
    memset(&announce, 0, sizeof announce);
    announce.xclient.type = ClientMessage;
    announce.xclient.window = root;
    announce.xclient.message_type = XInternAtom(display, "MANAGER", False);
    announce.xclient.format = 32;
    announce.xclient.data.l[0] = CurrentTime;
    announce.xclient.data.l[1] = (long)selection;
    announce.xclient.data.l[2] = (long)manager;
    XSendEvent(display, root, False, StructureNotifyMask, &announce);
    XFlush(display);
    printf("ready\n");
    fflush(stdout);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        /* SYSTEM_TRAY_REQUEST_DOCK is opcode 0; the icon's window comes third. */
        if (event.type == ClientMessage && event.xclient.message_type == opcode && event.xclient.data.l[1] == 0) {
            printf("dock %lu\n", (unsigned long)event.xclient.data.l[2]);
            fflush(stdout);
        }
    }
}
