// Sanitizer settings of the test program that runs over GNUstep.
//
// GNUstep's Foundation and GCC's Objective-C runtime keep process-lifetime allocations and take
// their own locks in orders that the thread sanitizer flags; neither is this library's. The
// binding's own framework objects are counted by the test double instead (FakeApple::LiveObjects).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libobjc.so\n"
         "leak:libgnustep-base.so\n";
}

extern "C" const char* __tsan_default_suppressions() {
  return "deadlock:libgnustep-base.so\n"
         "deadlock:libobjc.so\n";
}
