// (tests) A sibling library for the lazy binder's tests: one function with
// a known answer.
extern "C" __attribute__((visibility("default"))) int TestSiblingAnswer() { return 42; }
