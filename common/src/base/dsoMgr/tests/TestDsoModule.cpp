// A module for the loader tests.

extern "C" __attribute__((visibility("default"))) int vantleTestDsoAnswer() {
    return 42;
}

// A symbol that exists and whose value is null.
asm(".globl vantleTestDsoNullSymbol\n.set vantleTestDsoNullSymbol, 0\n");
