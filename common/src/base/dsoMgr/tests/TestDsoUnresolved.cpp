// A module that calls a function no library defines: it opens with lazy binding and
// fails to open with immediate binding.

extern "C" int vantleTestDsoNowhere();

extern "C" __attribute__((visibility("default"))) int vantleTestDsoCallsNowhere() {
    return vantleTestDsoNowhere();
}
