// The V4L2 backend of the Linux AVBind implementation.
//
// Every single-planar video capture node under /dev/video* with streaming I/O is one device. Its
// identifier is its bus info and card name ("usb-0000:00:14.0-6 Integrated Camera"), cut to 64
// bytes; a second node with the same identifier gets " (2)" appended, and so on. So a device
// keeps its identifier across listings and reboots as long as it stays on the same port. A node
// that this user may not open is listed under its path ("/dev/video3"), without settings, so that
// opening it reports why.
//
// Settings: the sizes of VIDIOC_ENUM_FRAMESIZES (discrete sizes as listed; for stepwise and
// continuous ranges the common sizes inside the range) for each format of VIDIOC_ENUM_FMT, in the
// device's order, with YUYV as YUY2, UYVY as UYVY, NV12 as NV21 (Cb first), YU12 as I420 and
// MJPG or JPEG as MJPEG; other formats take no slot. Each setting states the highest rate that
// VIDIOC_ENUM_FRAMEINTERVALS lists for its format and size (the shortest discrete interval, or the
// short end of a range), 0 when the device lists none. The highest rather than the default: the
// default is whatever the driver last had, the same for every size, so it says nothing about a
// size, and reading it per size would mean setting each format in turn; and the highest is what a
// camera is bought for (the fitness distance does not look at rates).
//
// A capture sets the format, then asks for the interval behind the setting's rate (VIDIOC_S_PARM,
// when the device has frame-interval control) and reads back what it granted (VIDIOC_G_PARM); it
// streams through four memory-mapped buffers on a thread of its own and hands each frame to the
// callback tightly packed (an MJPEG frame as long as the driver filled it). A frame whose rows
// carry no padding is handed over in the device's buffer itself, with no copy; that buffer goes
// back to the driver when the callback returns, so a callback that blocks keeps one buffer and the
// driver goes on filling the others. Rows with padding are first copied out without it. The frames
// that arrive while the callback is busy are discarded. A node that goes away (ENODEV, or an error
// condition on poll) ends the capture with AVBindStatusDisconnected. Failures set the cause that
// AVBindLastError returns, naming the call, the node and errno's text ("VIDIOC_S_FMT on
// /dev/video0: device or resource busy").
//
// The device calls go through `V4L2Ops`, so tests can drive the backend with a scripted device.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "lumora/pkg/avfoundation/backend_linux.h"

namespace lumora::avfoundation::internal {

// The device calls, each with the contract of its system call (-1 and errno on failure; Mmap
// returns MAP_FAILED). Called from the listing thread and from capture threads at once.
class V4L2Ops {
 public:
  virtual ~V4L2Ops() = default;
  // The device nodes to try, in order (/dev/video0, /dev/video1, ..., /dev/video10, ...).
  virtual std::vector<std::string> DevicePaths() = 0;
  // Opens a node read-write, non-blocking, close-on-exec.
  virtual int Open(const std::string& path) = 0;
  virtual int Close(int fd) = 0;
  virtual int Ioctl(int fd, unsigned long request, void* arg) = 0;
  // Maps `length` bytes at `offset` of the device shared, read-write.
  virtual void* Mmap(size_t length, int fd, off_t offset) = 0;
  virtual int Munmap(void* addr, size_t length) = 0;
  virtual int Poll(pollfd* fds, nfds_t count, int timeout_ms) = 0;
};

// The real system calls.
V4L2Ops& SystemV4L2Ops();

// Makes every later listing and session use `ops` (null restores the system calls); returns the
// previous ops. For tests; the ops must outlive every capture started with them.
V4L2Ops* SetV4L2OpsForTesting(V4L2Ops* ops);

// The capture devices present now, in node order, at most `limit` of them.
std::vector<std::unique_ptr<Source>> ListV4L2Sources(size_t limit);

}  // namespace lumora::avfoundation::internal
