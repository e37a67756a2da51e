// Linked into every program of the sanitizer build, so that the leak checker knows the known
// leaks of the system libraries however the program is started.
extern "C" {

__attribute__((used, visibility("default"))) const char *__lsan_default_suppressions()
{
    // libpci re-creates its udev context on every name lookup when the udev hwdb cannot be
    // opened (the simulation hides it) and drops the previous one.
    // libXrandr keeps its record of a display whose server lacks RandR: no close hook frees it.
    return "leak:udev_new\n"
           "leak:libXrandr.so\n";
}

// A suppressed leak is no finding: no statistics on the program's standard error.
__attribute__((used, visibility("default"))) const char *__lsan_default_options()
{
    return "print_suppressions=0";
}

// The simulation preloads its DRM shim ahead of the sanitizer runtime; the shim replaces no
// allocator, so the runtime need not come first.
__attribute__((used, visibility("default"))) const char *__asan_default_options()
{
    return "verify_asan_link_order=0";
}

} // extern "C"
