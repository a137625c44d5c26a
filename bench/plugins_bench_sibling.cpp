// A sibling for the plug-in benchmarks: one small function, called both
// through the link-time import and through a lazily bound stub.
extern "C" __attribute__((visibility("default"), noinline)) int BenchSiblingAnswer(int x) {
  return x + 1;
}
