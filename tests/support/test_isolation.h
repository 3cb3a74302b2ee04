#pragma once
// Keeps the tests of one binary from seeing each other's leftovers when they share a process (a
// shuffled whole-binary run): every test gets a temp folder of its own as TMPDIR, so the program's
// private temp folder and every QTemporaryDir land there and go with it; the working folder and the
// environment are put back after each test.
#include <gtest/gtest.h>

// Adds the listener to the running GoogleTest; call once, after InitGoogleTest.
void install_test_isolation();

// Finishes a test binary's main: a run that passed but skipped tests exits with the code named in
// QUILLBOX_SKIPPED_EXIT_CODE when that is set, so a runner counting whole binaries can report
// "skipped" instead of "passed".
int test_run_exit_code(int gtest_result);
