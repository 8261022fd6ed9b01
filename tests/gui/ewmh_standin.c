/* A window manager in name only, for GUI tests: it announces itself through
 * _NET_SUPPORTING_WM_CHECK under the name given as argv[1], claims a few
 * EWMH hints, and reports on standard output (one line each) the requests
 * clients send to the root window:
 *   ready
 *   state <window> <_NET_WM_STATE atoms after the change, space separated>
 *   moveresize <window> <x_root> <y_root> <direction> <button>
 *   menu <window> <x_root> <y_root>
 *   activate <window>
 * It applies _NET_WM_STATE requests to the window's property, so that
 * clients see their maximize and unmaximize requests answered; it maps,
 * moves and decorates nothing. Exits when the display goes away. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kMaxStates = 32 };

static Atom atom(Display* display, const char* name) {
  return XInternAtom(display, name, False);
}

static int read_states(Display* display, Window window, Atom property,
                       Atom* states) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = NULL;
  int n = 0;
  if (XGetWindowProperty(display, window, property, 0, kMaxStates, False,
                         XA_ATOM, &type, &format, &count, &after,
                         &data) == Success &&
      type == XA_ATOM && format == 32) {
    const long* values = (const long*)data;
    for (unsigned long i = 0; i < count && n < kMaxStates; ++i) {
      states[n++] = (Atom)values[i];
    }
  }
  if (data != NULL) XFree(data);
  return n;
}

/* action: 0 remove, 1 add, 2 toggle (EWMH). */
static int apply_state(Atom* states, int n, long action, Atom state) {
  if (state == None) return n;
  int found = -1;
  for (int i = 0; i < n; ++i) {
    if (states[i] == state) found = i;
  }
  int add = action == 1 || (action == 2 && found < 0);
  if (add && found < 0 && n < kMaxStates) {
    states[n++] = state;
  } else if (!add && found >= 0) {
    states[found] = states[--n];
  }
  return n;
}

static void print_states(Display* display, Window window, const Atom* states,
                         int n) {
  printf("state 0x%lx", (unsigned long)window);
  for (int i = 0; i < n; ++i) {
    char* name = XGetAtomName(display, states[i]);
    printf(" %s", name != NULL ? name : "?");
    if (name != NULL) XFree(name);
  }
  printf("\n");
}

/* Clients come and go while their requests are in flight: a request for a
 * window that no longer exists is dropped, not fatal. */
static int ignore_error(Display* display, XErrorEvent* error) {
  (void)display;
  (void)error;
  return 0;
}

int main(int argc, char** argv) {
  const char* name = argc > 1 ? argv[1] : "GNOME Shell";
  setvbuf(stdout, NULL, _IOLBF, 0);
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "ewmh_standin: cannot open display\n");
    return 1;
  }
  XSetErrorHandler(ignore_error);
  Window root = DefaultRootWindow(display);
  Atom net_wm_state = atom(display, "_NET_WM_STATE");
  Atom moveresize = atom(display, "_NET_WM_MOVERESIZE");
  Atom show_menu = atom(display, "_GTK_SHOW_WINDOW_MENU");
  Atom active = atom(display, "_NET_ACTIVE_WINDOW");
  Atom check_atom = atom(display, "_NET_SUPPORTING_WM_CHECK");
  Atom wm_name = atom(display, "_NET_WM_NAME");
  Atom supported[] = {
      check_atom, wm_name, net_wm_state,
      atom(display, "_NET_WM_STATE_MAXIMIZED_VERT"),
      atom(display, "_NET_WM_STATE_MAXIMIZED_HORZ"),
      atom(display, "_NET_WM_STATE_FULLSCREEN"),
      atom(display, "_NET_WM_STATE_ABOVE"),
      atom(display, "_NET_WM_STATE_STICKY"),
      atom(display, "_NET_WM_STATE_FOCUSED"),
      atom(display, "_NET_WM_STATE_HIDDEN"),
      moveresize, show_menu, active,
  };

  Window check = XCreateSimpleWindow(display, root, -10, -10, 1, 1, 0, 0, 0);
  XChangeProperty(display, check, check_atom, XA_WINDOW, 32, PropModeReplace,
                  (unsigned char*)&check, 1);
  XChangeProperty(display, check, wm_name, atom(display, "UTF8_STRING"), 8,
                  PropModeReplace, (const unsigned char*)name,
                  (int)strlen(name));
  XChangeProperty(display, root, atom(display, "_NET_SUPPORTED"), XA_ATOM, 32,
                  PropModeReplace, (unsigned char*)supported,
                  (int)(sizeof supported / sizeof supported[0]));
  XSelectInput(display, root, SubstructureNotifyMask);
  /* Last, so that whoever sees the check window sees everything else. */
  XChangeProperty(display, root, check_atom, XA_WINDOW, 32, PropModeReplace,
                  (unsigned char*)&check, 1);
  XSync(display, False);
  printf("ready\n");

  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != ClientMessage) continue;
    const XClientMessageEvent* message = &event.xclient;
    const long* l = message->data.l;
    if (message->message_type == net_wm_state) {
      Atom states[kMaxStates];
      int n = read_states(display, message->window, net_wm_state, states);
      n = apply_state(states, n, l[0], (Atom)l[1]);
      n = apply_state(states, n, l[0], (Atom)l[2]);
      XChangeProperty(display, message->window, net_wm_state, XA_ATOM, 32,
                      PropModeReplace, (unsigned char*)states, n);
      XSync(display, False);
      print_states(display, message->window, states, n);
    } else if (message->message_type == moveresize) {
      printf("moveresize 0x%lx %ld %ld %ld %ld\n",
             (unsigned long)message->window, l[0], l[1], l[2], l[3]);
    } else if (message->message_type == show_menu) {
      printf("menu 0x%lx %ld %ld\n", (unsigned long)message->window, l[1],
             l[2]);
    } else if (message->message_type == active) {
      printf("activate 0x%lx\n", (unsigned long)message->window);
    }
  }
}
