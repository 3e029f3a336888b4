// Under the leak checker: fontconfig keeps a few caches of its own to the end
// of the process (Qt's font database cannot release them). Not our leaks.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n";
}
