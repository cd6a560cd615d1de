// The main function of every test program on Linux: GoogleTest and
// GoogleMock, with the guards that end what a test's programs left running
// and fail a test that runs past its label's time limit
// (VELTRANO_TEST_TIME_LIMIT, set by ctest).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/process/hang_watchdog.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    veltrano::test::installTestGuards(veltrano::test::testTimeLimit(std::chrono::minutes(10)));
    return RUN_ALL_TESTS();
}
