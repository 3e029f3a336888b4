// Under the leak checker: fontconfig keeps a few caches of its own to the end
// of the process (Qt's font database cannot release them), and libdbus, which
// the X platform plugin loads, keeps a 1032-byte block it never frees. Not
// our leaks. (tests/e2e/lsan.supp names the same for the programs run there.)
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n";
}
