// Test double: the part of libdispatch that the capture binding uses, declared as in Apple's
// <dispatch/queue.h> and <dispatch/object.h> (the C++ form of the object types). Implemented by
// fake_apple.mm with one thread per serial queue.
#pragma once

#include <stddef.h>

struct dispatch_object_s {};
struct dispatch_queue_s : dispatch_object_s {};
struct dispatch_queue_attr_s : dispatch_object_s {};
typedef dispatch_object_s* dispatch_object_t;
typedef dispatch_queue_s* dispatch_queue_t;
typedef dispatch_queue_attr_s* dispatch_queue_attr_t;
typedef void (*dispatch_function_t)(void* _Nullable);

#define DISPATCH_QUEUE_SERIAL nullptr

extern "C" {
dispatch_queue_t _Nonnull dispatch_queue_create(const char* _Nullable label,
                                                dispatch_queue_attr_t _Nullable attr);
void dispatch_retain(dispatch_object_t _Nonnull object);
void dispatch_release(dispatch_object_t _Nonnull object);
void dispatch_async_f(dispatch_queue_t _Nonnull queue, void* _Nullable context,
                      dispatch_function_t _Nonnull work);
void dispatch_sync_f(dispatch_queue_t _Nonnull queue, void* _Nullable context,
                     dispatch_function_t _Nonnull work);
}
