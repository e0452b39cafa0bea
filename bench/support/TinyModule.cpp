// The smallest shared object the loader maps: copies of it stand for many loaded plug-in
// binaries in the fault-attribution benchmarks.
extern "C" __attribute__ ((visibility ("default"))) int ostrevaneBenchTinyModule() { return 1; }
