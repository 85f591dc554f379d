// Linked into the test programs that start GStreamer. Its start-up leaves one allocation that
// GLib made in its own library initialiser unreachable (16 KiB, once per process, also for a bare
// gst_init); the leak checker's stack for it holds only GLib's allocator.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libglib-2.0.so\n";
}
