// runtime/squashfs.h
//
// libsquashfuse's headers, for C++. They are C without linkage guards and
// pick the FUSE API version in their own config.h, so they are included
// here only, in one order.
#ifndef RUNTIME_SQUASHFS_H_
#define RUNTIME_SQUASHFS_H_

extern "C" {
#include <squashfuse/ll.h>
}

#endif  // RUNTIME_SQUASHFS_H_
